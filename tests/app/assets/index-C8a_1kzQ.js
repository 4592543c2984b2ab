// The app's entry, as a bundler writes it: a router on the History API that
// renders each route, loading the Wi-Fi page's code only when it is shown.
const app = document.getElementById("app");

const routes = {
  "/": async () => {
    app.innerHTML = '<h1 id="route">Status</h1><p>All readings nominal.</p>';
  },
  "/settings/wifi": async () => {
    const { render } = await import("./wifi-BwlEOz2h.js");
    render(app);
  },
  "/media": async () => {
    app.innerHTML = '<h1 id="route">Sound</h1>';
    const audio = document.createElement("audio");
    audio.src = "/assets/tone-3f9a_c2Q.wav";
    audio.preload = "auto";
    audio.muted = true;
    audio.addEventListener("loadedmetadata", () => {
      app.insertAdjacentHTML("beforeend", '<p id="duration">' + audio.duration.toFixed(1) + " s</p>");
    });
    app.appendChild(audio);
    audio.load();
  },
};

async function show(path) {
  const route = routes[path];
  if (route) await route();
  else app.innerHTML = '<h1 id="route">Not found</h1>';
}

document.addEventListener("click", (event) => {
  const link = event.target.closest("a");
  if (!link || link.origin !== location.origin) return;
  event.preventDefault();
  history.pushState(null, "", link.pathname);
  show(link.pathname);
});
window.addEventListener("popstate", () => show(location.pathname));
show(location.pathname);
