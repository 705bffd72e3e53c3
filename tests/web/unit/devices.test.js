import assert from 'node:assert/strict';
import { test } from 'node:test';

import { deviceHint, readDeviceList } from '../../../web/devices.js';

test('the device list envelope', () => {
  const cases = [
    ['two devices', 200, { Status: 200, Code: '200000', Message: 'Success', Data: [{ Id: 'R58M', Type: 'device' }, { Id: 'emulator-5554', Type: 'unauthorized' }] },
      { devices: [{ serial: 'R58M', state: 'device' }, { serial: 'emulator-5554', state: 'unauthorized' }] }],
    ['no device: the list is null', 200, { Status: 200, Code: '200000', Message: 'Success', Data: null }, { devices: [] }],
    ['ADB server not running', 500, { Status: 500, Code: '500000', Message: 'dial tcp 127.0.0.1:5037: connect: connection refused', Data: null },
      { error: 'dial tcp 127.0.0.1:5037: connect: connection refused' }],
    ['not an envelope', 502, null, { error: 'unexpected answer (HTTP status 502)' }],
  ];
  for (const [name, status, body, expected] of cases) assert.deepEqual(readDeviceList(status, body), expected, name);
});

test('hints for device states', () => {
  assert.equal(deviceHint('device'), '');
  assert.equal(deviceHint('unauthorized'), 'accept the USB debugging prompt on the phone');
  assert.match(deviceHint('offline'), /not answering/);
  assert.equal(deviceHint('host'), 'state "host"');
});
