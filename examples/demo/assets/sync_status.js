// Sample sync status display: prints each sync status event to the console.
const source = new EventSource("/.sync-status");
source.onmessage = (event) => console.log("sync status", event.data);
