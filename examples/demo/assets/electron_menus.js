// Sample shell menu script: logs the context menu requests it would handle.
window.addEventListener("contextmenu", (event) => {
  console.log("context menu at", event.clientX, event.clientY);
});
