import assert from 'node:assert/strict';
import { test } from 'node:test';

import { addressOf, deviceHint, deviceKey, parseDeviceKey, readDeviceList, readManifest } from '../../../web/devices.js';

test('the device list envelope', () => {
  const cases = [
    ['two devices', 200, { Status: 200, Code: '200000', Message: 'Success', Data: [{ Id: 'R58M', Type: 'device' }, { Id: 'emulator-5554', Type: 'unauthorized' }] },
      { devices: [{ serial: 'R58M', state: 'device' }, { serial: 'emulator-5554', state: 'unauthorized' }] }],
    ['no device: the list is null', 200, { Status: 200, Code: '200000', Message: 'Success', Data: null }, { devices: [] }],
    ['ADB server not running', 500, { Status: 500, Code: '500000', Message: 'dial tcp 127.0.0.1:5037: connect: connection refused', Data: null },
      { error: 'its ADB server is not running', detail: 'dial tcp 127.0.0.1:5037: connect: connection refused', kind: 'adb' }],
    ['ADB server silent', 500, { Status: 500, Code: '500000', Message: 'no answer from the ADB server at 127.0.0.1:5037 within 10 s', Data: null },
      { error: 'its ADB server is not running', detail: 'no answer from the ADB server at 127.0.0.1:5037 within 10 s', kind: 'adb' }],
    ['another failure of the service', 500, { Status: 500, Code: '500000', Message: 'EOF', Data: null }, { error: 'EOF', detail: 'HTTP status 500', kind: 'other' }],
    // What a front answers for a host: its service is down, or the front does not know it yet.
    ['the front: bad gateway', 502, null, { error: 'service not running', detail: 'HTTP status 502 from the front', kind: 'down' }],
    ['the front: unavailable', 503, null, { error: 'service not running', detail: 'HTTP status 503 from the front', kind: 'down' }],
    ['the front: gateway timeout', 504, null, { error: 'service not running', detail: 'HTTP status 504 from the front', kind: 'down' }],
    ['the front: no such host yet', 404, null, { error: 'not set up on the front yet', detail: /^HTTP status 404: .*nginx reloaded/, kind: 'missing' }],
    ['not an envelope', 200, null, { error: 'unexpected answer', detail: 'HTTP status 200', kind: 'other' }],
  ];
  for (const [name, status, body, expected] of cases) {
    const read = readDeviceList(status, body);
    if (expected.detail instanceof RegExp) {
      assert.match(read.detail, expected.detail, name);
      expected.detail = read.detail;
    }
    assert.deepEqual(read, expected, name);
  }
});

test('hints for device states', () => {
  assert.equal(deviceHint('device'), '');
  assert.equal(deviceHint('unauthorized'), 'accept the USB debugging prompt on the phone');
  assert.match(deviceHint('offline'), /not answering/);
  assert.equal(deviceHint('host'), 'state "host"');
});

test('the detail list names the model; without one, only the serial is known', () => {
  const envelope = (Data) => ({ Status: 200, Code: '200000', Message: 'Success', Data });
  const cases = [
    ['models with adb\'s underscores, the transport and the open streams', [
      { Id: 'R58M', Type: 'device', Product: 'husky', Model: 'Pixel_8_Pro', Device: 'husky', TransportId: '3', Watchers: 2 },
      { Id: '127.0.0.1:5555', Type: 'device', Product: 'adbsim', Model: 'SimPhone', Device: 'adbsim', TransportId: '4', Watchers: 0 },
    ], [{ serial: 'R58M', state: 'device', model: 'Pixel 8 Pro', transport: '3', watchers: 2 },
      { serial: '127.0.0.1:5555', state: 'device', model: 'SimPhone', transport: '4', watchers: 0 }]],
    ['a service from before the counts', [{ Id: 'R58M', Type: 'device', Product: 'husky', Model: 'Pixel_8', Device: 'husky', TransportId: '3' }],
      [{ serial: 'R58M', state: 'device', model: 'Pixel 8', transport: '3' }]],
    ['an unauthorised device has no model', [{ Id: 'R58M', Type: 'unauthorized', Product: '', Model: '', Device: '', TransportId: '5', Watchers: 0 }],
      [{ serial: 'R58M', state: 'unauthorized', model: '', transport: '5', watchers: 0 }]],
    ['an empty list', [], []],
    ['an empty list as null', null, []],
  ];
  for (const [name, data, devices] of cases) assert.deepEqual(readDeviceList(200, envelope(data)), { devices }, name);
});

test('hosts.json', () => {
  const page = 'https://front.test/lab/?x=1#device=a/b';
  const cases = [
    ['none beside a single instance', 404, 'not found', { hosts: null }],
    ['two hosts, relative to the page; a missing "/" is added', 200,
      '[{"name": "lab-a", "url": "h/lab-a/"}, {"name": "lab-b", "url": "/h/lab-b"}]',
      { hosts: [{ name: 'lab-a', base: 'https://front.test/lab/h/lab-a/' }, { name: 'lab-b', base: 'https://front.test/h/lab-b/' }] }],
    ['the page\'s own service as a host', 200, '[{"name": "here", "url": "."}, {"name": "up?", "url": "../x/?q#h"}]',
      { hosts: [{ name: 'here', base: 'https://front.test/lab/' }, { name: 'up?', base: 'https://front.test/x/' }] }],
    ['a front that fails', 502, '<html>', { error: 'hosts.json: HTTP status 502' }],
    ['not JSON', 200, '<html>', { error: 'hosts.json is not JSON' }],
    ['not a list', 200, '{"name": "a", "url": "a/"}', { error: /must be a list/ }],
    ['an empty list', 200, '[]', { error: /must be a list/ }],
    ['a host without a name', 200, '[{"url": "a/"}]', { error: 'hosts.json has a host without a name' }],
    ['a name with "/"', 200, '[{"name": "a/b", "url": "a/"}]', { error: 'hosts.json names a host "a/b": a name has no "/"' }],
    ['a host without a url', 200, '[{"name": "a"}]', { error: 'hosts.json gives host "a" no url' }],
    ['a null entry', 200, '[null]', { error: 'hosts.json has a host without a name' }],
    ['one name twice', 200, '[{"name": "a", "url": "a/"}, {"name": "a", "url": "b/"}]', { error: 'hosts.json names two hosts "a"' }],
    // A bad entry is named, not taken for a host that does not answer.
    ['a url that is not one', 200, '[{"name": "a", "url": "a/"}, {"name": "b", "url": "http://["}]',
      { error: 'hosts.json entry 2 ("b"): the url "http://[" is not a URL' }],
    ['another origin', 200, '[{"name": "a", "url": "https://elsewhere.test/h/a/"}]',
      { error: 'hosts.json entry 1 ("a"): the url "https://elsewhere.test/h/a/" is on another origin (https://elsewhere.test); a host must be on this page\'s (https://front.test)' }],
    ['another port', 200, '[{"name": "a", "url": "//front.test:8443/a/"}]', { error: /entry 1 \("a"\).*another origin \(https:\/\/front.test:8443\)/ }],
    ['plain http under an https page', 200, '[{"name": "a", "url": "http://front.test/a/"}]', { error: /entry 1 \("a"\).*another origin \(http:\/\/front.test\)/ }],
    ['a script', 200, '[{"name": "a", "url": "a/"}, {"name": "x", "url": "javascript:alert(1)"}]',
      { error: 'hosts.json entry 2 ("x"): the url "javascript:alert(1)" is not an http or https URL' }],
    ['data', 200, '[{"name": "x", "url": "data:text/plain,hi"}]', { error: /entry 1 \("x"\).*not an http or https URL/ }],
  ];
  for (const [name, status, text, expected] of cases) {
    const result = readManifest(status, text, page);
    if (expected.error instanceof RegExp) {
      assert.match(result.error, expected.error, name);
    } else {
      assert.deepEqual(result, expected, name);
    }
  }
});

test('the device in the address: SERIAL alone, HOST/SERIAL on a lab page', () => {
  const cases = [
    // key, lab, parsed, address
    ['R58M', false, { host: '', serial: 'R58M' }, 'R58M'],
    ['127.0.0.1:5555', false, { host: '', serial: '127.0.0.1:5555' }, '127.0.0.1%3A5555'],
    ['a/b', false, { host: '', serial: 'a/b' }, 'a%2Fb'],
    ['lab-a/R58M', true, { host: 'lab-a', serial: 'R58M' }, 'lab-a/R58M'],
    ['lab a/x/y', true, { host: 'lab a', serial: 'x/y' }, 'lab%20a/x%2Fy'],
    ['R58M', true, { host: null, serial: 'R58M' }, 'R58M'],
  ];
  for (const [key, lab, parsed, address] of cases) {
    assert.deepEqual(parseDeviceKey(key, lab), parsed, key);
    assert.equal(addressOf(key, lab), address, key);
    // What the page writes reads back as the same device.
    assert.equal(new URLSearchParams(`device=${address}`).get('device'), key, key);
    if (parsed.host !== null) assert.equal(deviceKey(parsed.host, parsed.serial), key, key);
  }
});
