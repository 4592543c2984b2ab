// The Wi-Fi settings page, a chunk of its own that the router imports.
export function render(app) {
  app.innerHTML =
    '<h1 id="route">Wi-Fi settings</h1>' +
    '<form><label>Network <input name="ssid" value="workshop"></label></form>';
}
