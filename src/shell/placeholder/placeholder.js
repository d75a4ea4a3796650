// Stand-in page: shows that the shell and the backend answer even without the real interface.
const line = document.getElementById('backend');
const shell = window.__VELLUMRY__;
if (!shell) {
  line.textContent = 'Not running inside the Vellumry window.';
} else {
  shell
    .invoke('get_ui_preferences', {})
    .then(() => { line.textContent = 'The backend is running.'; })
    .catch((error) => { line.textContent = 'The backend answered: ' + (typeof error === 'string' ? error : JSON.stringify(error)); });
}
