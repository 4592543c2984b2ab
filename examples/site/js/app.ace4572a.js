// Fetches the device's status and writes it into the page.
const response = await fetch(new URL("../status.json", import.meta.url));
const status = await response.json();
document.getElementById("status").textContent = `${status.device}: ${status.state}`;
