// Send file: files chosen with the button or dropped on the screen go to the
// open device one after the other, each with a progress bar. An APK is
// installed (POST api/device/SERIAL/apps); anything else is saved to the
// phone's Download folder (PUT api/device/SERIAL/files/NAME).

// The request for one file, relative to the host's base URL.
export function uploadRequest(base, serial, name) {
  const device = `api/device/${encodeURIComponent(serial)}`;
  if (/\.apk$/i.test(name)) return { kind: 'app', method: 'POST', url: new URL(`${device}/apps`, base).href };
  return { kind: 'file', method: 'PUT', url: new URL(`${device}/files/${encodeURIComponent(name)}`, base).href };
}

// What the service's answer means, in words: { ok, text }.
export function describeAnswer(kind, name, status, body) {
  let message = '';
  try {
    message = JSON.parse(body)?.Message ?? '';
  } catch {
    // Not the service's envelope (a front's own page, say).
  }
  if (kind === 'app' && status === 200) return { ok: true, text: `Installed ${name}` };
  if (kind === 'file' && status === 201) return { ok: true, text: `Saved to Download/${name}` };
  if (kind === 'app' && status === 422) return { ok: false, text: `${name}: ${message}` };
  if (status === 413) return { ok: false, text: `${name} is too large for this service${message ? ` (${message})` : ''}.` };
  if (status === 0) return { ok: false, text: `${name}: the upload broke off (the service or the network went away).` };
  return { ok: false, text: `${name} could not be sent: ${message || `HTTP ${status}`}` };
}

function send(request, file, onProgress) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open(request.method, request.url);
    xhr.upload.onprogress = (event) => onProgress(event.loaded, event.lengthComputable ? event.total : file.size);
    xhr.onload = () => resolve({ status: xhr.status, body: xhr.responseText });
    xhr.onerror = () => resolve({ status: 0, body: '' });
    xhr.onabort = () => resolve({ status: 0, body: '' });
    xhr.send(file);
  });
}

// elements: { button, input (type=file), dropZone, panel, progress, label };
// target() gives { base, serial } of the open device, or null.
export function attachSendFiles({ button, input, dropZone, panel, progress, label }, target) {
  const queue = [];
  let busy = false;

  async function run() {
    if (busy) return;
    busy = true;
    while (queue.length) {
      const { file, to } = queue.shift();
      const request = uploadRequest(to.base, to.serial, file.name);
      panel.hidden = false;
      panel.classList.remove('error');
      progress.max = file.size || 1;
      progress.value = 0;
      const waiting = queue.length ? ` (${queue.length} more after it)` : '';
      label.textContent = `${request.kind === 'app' ? 'Installing' : 'Sending'} ${file.name}${waiting}…`;
      const answer = await send(request, file, (loaded, total) => {
        progress.max = total || 1;
        progress.value = loaded;
      });
      progress.value = progress.max;
      const { ok, text } = describeAnswer(request.kind, file.name, answer.status, answer.body);
      panel.classList.toggle('error', !ok);
      label.textContent = text;
    }
    busy = false;
  }

  function add(files) {
    const to = target();
    if (!to || !files.length) return;
    for (const file of files) queue.push({ file, to });
    run();
  }

  button.addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    add([...input.files]);
    input.value = '';
  });
  const carriesFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes('Files');
  dropZone.addEventListener('dragover', (event) => {
    if (!carriesFiles(event) || !target()) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  dropZone.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    add([...event.dataTransfer.files]);
  });
  return { update: () => (button.disabled = !target()) };
}
