#!/usr/bin/env node
// An independent MAVLink peer for the bridge's tests, built on node-mavlink.
//
//   node peer.js send <port>      sends frames to 127.0.0.1:<port>, one JSON line per frame
//                                 (as node-mavlink reads its own frame back) on stdout
//   node peer.js recv <count>     binds 127.0.0.1:0, prints {"port": N}, then one JSON line
//                                 per frame received ({"crc_error": ...} for a bad one),
//                                 and exits after <count> frames or 10 seconds
//
// 64-bit integers are printed as decimal text; char arrays as text.
'use strict';

const dgram = require('dgram');
const mavlink = require('node-mavlink');

// A message of our own with 64-bit floats (no standard message has one), id above 16 bits.
class FixtureWide extends mavlink.MavLinkData {}
FixtureWide.MSG_ID = 42000;
FixtureWide.MSG_NAME = 'FIXTURE_WIDE';
FixtureWide.FIELDS = [
  new mavlink.MavLinkPacketField('value', 'value', 0, false, 8, 'double', ''),
  new mavlink.MavLinkPacketField('big', 'big', 8, false, 8, 'uint64_t', ''),
  new mavlink.MavLinkPacketField('medium', 'medium', 16, false, 2, 'int16_t[]', '', 2),
  new mavlink.MavLinkPacketField('small', 'small', 20, false, 1, 'int8_t[]', '', 3),
  new mavlink.MavLinkPacketField('tag', 'tag', 23, false, 1, 'char[]', '', 4),
  new mavlink.MavLinkPacketField('later', 'later', 27, true, 8, 'double', ''),
];
FixtureWide.PAYLOAD_LENGTH = 35;
FixtureWide.MAGIC_NUMBER = crcExtra('FIXTURE_WIDE', [
  ['double', 'value'], ['uint64_t', 'big'], ['int16_t', 'medium', 2], ['int8_t', 'small', 3],
  ['char', 'tag', 4],
]);

// The MAVLink generator's CRC extra over the name and the base fields in wire order.
function crcExtra(name, fields) {
  let crc = 0xffff;
  const add = (bytes) => {
    for (const b of bytes) {
      let tmp = (b ^ (crc & 0xff)) & 0xff;
      tmp = (tmp ^ (tmp << 4)) & 0xff;
      crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xffff;
    }
  };
  add(Buffer.from(name + ' '));
  for (const [type, field, length] of fields) {
    add(Buffer.from(type + ' '));
    add(Buffer.from(field + ' '));
    if (length) add([length]);
  }
  return (crc & 0xff) ^ (crc >> 8);
}

const REGISTRY = {...mavlink.minimal.REGISTRY, ...mavlink.common.REGISTRY, 42000: FixtureWide};
const MAGIC = {...mavlink.MSG_ID_MAGIC_NUMBER, 42000: FixtureWide.MAGIC_NUMBER};

function plain(value) {
  if (typeof value === 'bigint') return value.toString();
  if (Array.isArray(value)) return value.map(plain);
  return value;
}

// The fields of a packet as node-mavlink reads them, under their MAVLink names.
function fieldsOf(packet) {
  const clazz = REGISTRY[packet.header.msgid];
  if (!clazz) return null;
  const data = packet.protocol.data(packet.payload, clazz);
  const out = {};
  for (const f of clazz.FIELDS) out[f.source] = plain(data[f.name]);
  return out;
}

function describe(packet) {
  return {
    msgid: packet.header.msgid,
    seq: packet.header.seq,
    sysid: packet.header.sysid,
    compid: packet.header.compid,
    version: packet.protocol instanceof mavlink.MavLinkProtocolV1 ? 1 : 2,
    signed: packet.signature !== null,
    fields: fieldsOf(packet),
  };
}

function make(clazz, values) {
  const message = new clazz();
  for (const f of clazz.FIELDS) {
    if (f.source in values) message[f.name] = values[f.source];
  }
  return message;
}

// Every scalar width, arrays, char arrays (short and full), extension fields (set and left
// zero) and a message id above 16 bits.
function outgoing() {
  const c = mavlink.common;
  const wide = (i) => make(FixtureWide, {
    value: -2.718281828459045 * i, big: 9007199254740993n + BigInt(i), medium: [-32768, 32767],
    small: [-128, 0, 127], tag: 'wxyz', later: 1e-300,
  });
  return [
    make(mavlink.minimal.Heartbeat, {
      type: 2, autopilot: 3, base_mode: 81, custom_mode: 4294967295, system_status: 4,
      mavlink_version: 3,
    }),
    make(c.SysStatus, {
      onboard_control_sensors_present: 1, onboard_control_sensors_enabled: 2,
      onboard_control_sensors_health: 4294967295, load: 500, voltage_battery: 12600,
      current_battery: -32768, battery_remaining: -128, drop_rate_comm: 0, errors_comm: 65535,
      errors_count1: 1, errors_count2: 2, errors_count3: 3, errors_count4: 4,
      onboard_control_sensors_present_extended: 7,
    }),
    make(c.ParamValue, {
      param_id: 'SYSID_THISMAV_16', param_value: 0.1, param_type: 9, param_count: 700,
      param_index: 65535,
    }),
    make(c.ParamValue, {
      param_id: 'RATE', param_value: -1.5, param_type: 9, param_count: 1, param_index: 0,
    }),
    make(c.GpsRawInt, {
      time_usec: 18446744073709551615n, fix_type: 3, lat: -2147483648, lon: 2147483647,
      alt: 123456, eph: 1, epv: 2, vel: 3, cog: 35999, satellites_visible: 12,
      alt_ellipsoid: -5, h_acc: 6, v_acc: 7, vel_acc: 8, hdg_acc: 9, yaw: 36000,
    }),
    make(c.GpsStatus, {
      satellites_visible: 2,
      satellite_prn: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 255],
      satellite_used: [1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
      satellite_elevation: new Array(20).fill(45),
      satellite_azimuth: new Array(20).fill(0),
      satellite_snr: [40, 41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    }),
    make(c.Attitude, {
      time_boot_ms: 1000, roll: 0.5, pitch: -0.25, yaw: 3.14159, rollspeed: 0,
      pitchspeed: 1e-3, yawspeed: -1e30,
    }),
    make(c.HilActuatorControls, {
      time_usec: 1234567890123n, mode: 129, flags: 1n,
      controls: [1, -1, 0.5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.25],
    }),
    make(c.TimeSync, {
      tc1: -9223372036854775808n, ts1: 9223372036854775807n, target_system: 1,
      target_component: 1,
    }),
    make(c.StatusText, {severity: 6, text: 'Hello from node-mavlink', id: 0, chunk_seq: 0}),
    wide(1),
    wide(2),
  ];
}

function send(port) {
  const socket = dgram.createSocket('udp4');
  const v2 = new mavlink.MavLinkProtocolV2(42, 7);
  const v1 = new mavlink.MavLinkProtocolV1(43, 8);
  let seq = 0;
  const datagrams = [];
  const report = (buffer) => {
    const splitter = new mavlink.MavLinkPacketSplitter({}, {magicNumbers: MAGIC});
    const parser = splitter.pipe(new mavlink.MavLinkPacketParser());
    parser.on('data', (packet) => console.log(JSON.stringify(describe(packet))));
    splitter.write(buffer);
  };
  for (const message of outgoing()) datagrams.push(v2.serialize(message, seq++));
  // MAVLink 1, and a signed MAVLink 2 frame.
  const heartbeat = outgoing()[0];
  datagrams.push(v1.serialize(heartbeat, seq++));
  const key = mavlink.MavLinkPacketSignature.key('fixture');
  const signer = new mavlink.MavLinkProtocolV2(42, 7, mavlink.MavLinkProtocolV2.IFLAG_SIGNED);
  datagrams.push(signer.sign(signer.serialize(heartbeat, seq++), 1, key, 1700000000000));
  // Three frames in one datagram.
  const attitude = outgoing()[6];
  datagrams.push(Buffer.concat([0, 1, 2].map(() => v2.serialize(attitude, seq++))));

  for (const d of datagrams) report(d);
  let pending = datagrams.length;
  // Paced so the receiver's socket buffer never overflows.
  const next = () => {
    const d = datagrams.shift();
    if (!d) return;
    socket.send(d, port, '127.0.0.1', () => {
      if (--pending === 0) setTimeout(() => socket.close(), 50);
      else setTimeout(next, 2);
    });
  };
  setImmediate(next);
}

function recv(count) {
  const socket = dgram.createSocket('udp4');
  const splitter = new mavlink.MavLinkPacketSplitter({}, {
    magicNumbers: MAGIC,
    onCrcError: (buffer) => console.log(JSON.stringify({crc_error: buffer.toString('hex')})),
  });
  const parser = splitter.pipe(new mavlink.MavLinkPacketParser());
  let seen = 0;
  const done = () => {
    socket.close();
    process.exit(0);
  };
  parser.on('data', (packet) => {
    console.log(JSON.stringify(describe(packet)));
    if (++seen >= count) done();
  });
  socket.on('message', (datagram) => splitter.write(datagram));
  socket.bind(0, '127.0.0.1', () => {
    console.log(JSON.stringify({port: socket.address().port}));
  });
  setTimeout(done, 10000);
}

const [mode, arg] = process.argv.slice(2);
if (mode === 'send') send(Number(arg));
else if (mode === 'recv') recv(Number(arg));
else {
  console.error('usage: peer.js send <port> | recv <count>');
  process.exit(2);
}
