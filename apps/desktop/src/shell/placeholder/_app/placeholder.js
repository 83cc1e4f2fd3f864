// Shows that the bridge is present; the real interface replaces this page.
const status = document.getElementById('status');
if (window.__lorvek) status.textContent += ' The native bridge is ready.';
