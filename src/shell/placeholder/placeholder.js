// Stand-in page: shows that the shell and the backend answer even without the real interface.
const line = document.getElementById('backend');
const bridge = window.__VELLUMRY_BRIDGE__;
if (!globalThis.__VELLUMRY_SHELL__ || !bridge) {
  line.textContent = 'Not running inside the Vellumry window.';
} else {
  bridge
    .postMessage({ command: 'get_ui_preferences', args: {} })
    .then((reply) => {
      const envelope = JSON.parse(reply);
      line.textContent = 'error' in envelope
        ? 'The backend answered: ' + JSON.stringify(envelope.error)
        : 'The backend is running.';
    })
    .catch((error) => { line.textContent = 'The bridge failed: ' + error; });
}
