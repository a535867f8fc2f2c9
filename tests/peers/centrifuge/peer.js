#!/usr/bin/env node
// An independent Centrifugo protocol client for the live-link tests, built on the
// `centrifuge` SDK.
//
//   node peer.js <ws url> <token>
//
// Reads one JSON command per line on stdin and prints one JSON event per line on stdout:
//   {"op":"subscribe","channel":C}            -> {"event":"subscribed","channel":C}
//   {"op":"publish","channel":C,"data":D}     -> {"event":"published","channel":C}
//   {"op":"rpc","method":M,"data":D}          -> {"event":"rpc","data":R} or {"event":"rpc_error",...}
//   {"op":"unsubscribe","channel":C}          -> {"event":"unsubscribed","channel":C,...}
//   {"op":"exit"}                             -> exits
// A command's "tag", when given, comes back in the events that answer it.
// and on its own {"event":"connected"}, {"event":"disconnected",...},
// {"event":"publication","channel":C,"data":D}, {"event":"subscribing","channel":C,"code":N,...}
// (the server ended a subscription and the client subscribes again), {"event":"sub_error",...},
// {"event":"error",...}.
// It exits by itself after 60 seconds.
'use strict';

const readline = require('readline');
const WebSocket = require('ws');
const { Centrifuge } = require('centrifuge');

const [url, token] = process.argv.slice(2);
const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const client = new Centrifuge(url, {
  websocket: WebSocket,
  token: token || '',
  minReconnectDelay: 100,
  maxReconnectDelay: 500,
  // The tests time their calls themselves; the SDK's own 5 s would cut off a robot whose
  // large meshes take longer to read in a sanitizer build.
  timeout: 60000,
});
client.on('connected', () => print({ event: 'connected' }));
client.on('disconnected', (ctx) => print({ event: 'disconnected', code: ctx.code, reason: ctx.reason }));
client.on('error', (ctx) => print({ event: 'error', message: String(ctx.error && ctx.error.message) }));

const subscriptions = new Map();
function subscription(channel) {
  let sub = subscriptions.get(channel);
  if (!sub) {
    sub = client.newSubscription(channel);
    sub.on('subscribed', () => print({ event: 'subscribed', channel }));
    sub.on('publication', (ctx) => print({ event: 'publication', channel, data: ctx.data }));
    sub.on('error', (ctx) => print({ event: 'sub_error', channel, code: ctx.error && ctx.error.code, message: String(ctx.error && ctx.error.message) }));
    sub.on('subscribing', (ctx) => { if (ctx.code !== 0) print({ event: 'subscribing', channel, code: ctx.code, reason: ctx.reason }); });
    sub.on('unsubscribed', (ctx) => print({ event: 'unsubscribed', channel, code: ctx.code, reason: ctx.reason }));
    subscriptions.set(channel, sub);
  }
  return sub;
}

const input = readline.createInterface({ input: process.stdin });
input.on('line', async (line) => {
  if (!line.trim()) return;
  const command = JSON.parse(line);
  try {
    if (command.op === 'subscribe') {
      subscription(command.channel).subscribe();
    } else if (command.op === 'unsubscribe') {
      subscription(command.channel).unsubscribe();
    } else if (command.op === 'publish') {
      await client.publish(command.channel, command.data);
      print({ event: 'published', channel: command.channel, tag: command.tag });
    } else if (command.op === 'rpc') {
      const result = await client.rpc(command.method, command.data);
      print({ event: 'rpc', data: result.data, tag: command.tag });
    } else if (command.op === 'exit') {
      client.disconnect();
      process.exit(0);
    }
  } catch (error) {
    print({ event: command.op + '_error', code: error.code, message: String(error.message), tag: command.tag });
  }
});
input.on('close', () => process.exit(0));

client.connect();
setTimeout(() => process.exit(0), 60000).unref();
