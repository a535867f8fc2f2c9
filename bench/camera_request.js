#!/usr/bin/env node
// Camera frames from request to reply, as a WebSocket client sees them: spawns one camera on a
// running simulator (`map.spawn_camera`), asks `request_image` in turn and prints the median
// time until the whole reply has arrived, and until it is parsed as JSON too.
//
//   node bench/camera_request.js <ws url> <MIME type> <width> <height> <frames> [depth]
//
// Speaks the Centrifugo protocol directly over the `ws` package of the test peers
// (tests/peers/centrifuge, installed by scripts/setup.sh), so the client's own work is only
// receiving the frame.
'use strict';

const path = require('path');
const WebSocket = require(path.join(__dirname, '..', 'tests', 'peers', 'centrifuge',
                                    'node_modules', 'ws'));

const [url, format, width, height, frames, depth] = process.argv.slice(2);
if (!url || !format || !width || !height || !frames) {
  console.error('usage: camera_request.js <ws url> <MIME type> <width> <height> <frames> [depth]');
  process.exit(2);
}
const socket = new WebSocket(url);
let lastId = 0;
const waiting = new Map();
function call(command) {
  return new Promise((resolve) => {
    const id = ++lastId;
    waiting.set(id, resolve);
    socket.send(JSON.stringify({ id, ...command }));
  });
}
socket.on('error', (e) => {
  console.error(`cannot reach ${url}: ${e.message}`);
  process.exit(1);
});
socket.on('message', (bytes) => {
  const arrived = process.hrtime.bigint();
  // Replies begin with their id; the frame is not parsed before its time is taken.
  const m = /"id":(\d+)/.exec(bytes.toString('latin1', 0, 40));
  const resolve = m && waiting.get(Number(m[1]));
  if (!resolve) return;
  waiting.delete(Number(m[1]));
  resolve({ arrived, bytes });
});
socket.on('open', async () => {
  await call({ connect: {} });
  const definition = { size: { w: Number(width), h: Number(height) }, format };
  if (depth === 'depth') definition.depth_camera = true;
  const spawned = JSON.parse((await call({ rpc: { method: 'map.spawn_camera', data: definition } })).bytes);
  if (!spawned.rpc) {
    console.error('spawn_camera failed:', JSON.stringify(spawned));
    process.exit(1);
  }
  const method = `object_${spawned.rpc.data}.request_image`;
  const received = [];
  const parsed = [];
  const warmup = 3;
  for (let i = 0; i < Number(frames) + warmup; ++i) {
    const sent = process.hrtime.bigint();
    const reply = await call({ rpc: { method, data: null } });
    const answer = JSON.parse(reply.bytes);
    const done = process.hrtime.bigint();
    if (!answer.rpc) {
      console.error('request_image failed:', JSON.stringify(answer).slice(0, 200));
      process.exit(1);
    }
    if (i < warmup) continue;
    received.push(Number(reply.arrived - sent) / 1e6);
    parsed.push(Number(done - sent) / 1e6);
  }
  const median = (v) => [...v].sort((a, b) => a - b)[v.length >> 1].toFixed(1);
  console.log(`${format} ${width}x${height}${depth === 'depth' ? ' depth' : ''}: ` +
              `median ${median(received)} ms to the whole reply, ${median(parsed)} ms parsed ` +
              `(${received.length} frames)`);
  process.exit(0);
});
