// Sample title bar script: shows the page name in the window title.
document.title = `${location.pathname.slice(1) || "index"} · Tarnwick`;
