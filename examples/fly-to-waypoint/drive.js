#!/usr/bin/env node
// The example's judge: a WebSocket client that runs the simulation in lock-step, watches the
// drone that the world graph spawned and ends the run with `session.exit`: code 0 once the
// drone has taken off, reached the waypoint and landed there, code 1 when it has not within
// the time allowed.
//
//   node drive.js <ws url>
//
// Needs the npm packages `centrifuge` and `ws` (NODE_PATH, as run.sh sets it).
'use strict';

const WebSocket = require('ws');
const { Centrifuge } = require('centrifuge');

const WAYPOINT = { east: 6.0, north: 4.0 };
const STRIDE_US = 250000; // commit a quarter of a second of simulated time at a time
const LIMIT_US = 40000000; // give up after 40 s of simulated time
const NEAR = 0.5; // metres, across
const FLYING = 1.5; // metres up
const DOWN = 0.3; // metres up

const [url] = process.argv.slice(2);
const client = new Centrifuge(url, { websocket: WebSocket });
const say = (text) => process.stdout.write(`[drive] ${text}\n`);

async function call(method, data) {
  const reply = await client.rpc(method, data === undefined ? null : data);
  return reply.data;
}

// The simulator tells a "sync" subscriber the simulated time whenever the simulation holds for
// it; publishing a later time lets it run there.
function lockStep() {
  const sub = client.newSubscription('sync');
  let waiting = null;
  let last = null;
  sub.on('publication', (ctx) => {
    last = Number(ctx.data);
    if (waiting) {
      const w = waiting;
      waiting = null;
      w(last);
    }
  });
  const told = () => new Promise((resolve) => {
    if (last !== null) {
      const t = last;
      last = null;
      resolve(t);
    } else {
      waiting = (t) => { last = null; resolve(t); };
    }
  });
  sub.subscribe();
  return {
    told,
    // A JSON number: anything else reads as commit 0, which holds the clock.
    commit: (timeUs) => sub.publish(timeUs),
  };
}

// The drone the world graph spawns when the world starts (the first steps), if it is there yet.
async function findDrone() {
  const hits = await call('map.find_all', { groups: ['vehicle'] });
  return Array.isArray(hits) && hits.length > 0 ? hits[0] : null;
}

async function main() {
  client.connect();
  await client.ready(10000);
  const sync = lockStep();
  let now = await sync.told();
  // Physics starts paused: run it, as fast as the lock-step lets it.
  await call('session.run', { speed: 1000 });
  let id = null;
  let phase = 'take-off';
  let landedSince = null;
  while (now < LIMIT_US) {
    sync.commit(now + STRIDE_US);
    now = await sync.told();
    if (id === null) {
      id = await findDrone();
      if (id === null) continue;
      id = id.entity;
      say(`t=${(now / 1e6).toFixed(2)} s: drone ${id}`);
    }
    const p = await call(`object_${id}.position`);
    const across = Math.hypot(p.x - WAYPOINT.east, p.y - WAYPOINT.north);
    if (phase === 'take-off' && p.z > FLYING) {
      phase = 'to waypoint';
      say(`t=${(now / 1e6).toFixed(2)} s: airborne at ${p.z.toFixed(2)} m`);
    } else if (phase === 'to waypoint' && across < NEAR && p.z > FLYING) {
      phase = 'landing';
      say(`t=${(now / 1e6).toFixed(2)} s: at the waypoint (${p.x.toFixed(2)}, ${p.y.toFixed(2)})`);
    } else if (phase === 'landing' && across < NEAR && p.z < DOWN) {
      landedSince = landedSince ?? now;
      // On the ground for a whole second: landed.
      if (now - landedSince >= 1000000) {
        say(`t=${(now / 1e6).toFixed(2)} s: landed at (${p.x.toFixed(2)}, ${p.y.toFixed(2)}, ${p.z.toFixed(2)})`);
        return 0;
      }
    } else if (phase === 'landing') {
      landedSince = null;
    }
  }
  say(`not done after ${LIMIT_US / 1e6} s of simulated time: stuck in ${phase}`);
  return 1;
}

main()
  .catch((e) => {
    say(`failed: ${e && e.message ? e.message : e}`);
    return 1;
  })
  .then(async (code) => {
    // The simulator answers, then ends with this code as its exit status.
    try {
      await call('session.exit', { code });
    } catch (e) {
      say(`session.exit failed: ${e && e.message ? e.message : e}`);
    }
    client.disconnect();
    process.exit(code);
  });
