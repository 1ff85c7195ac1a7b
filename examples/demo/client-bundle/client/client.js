// Sample client script: shows the space's page list. A stand-in for the real
// browser client, which ships with the desktop application.
(async () => {
  const response = await fetch("/.fs/");
  const files = response.ok ? await response.json() : [];
  const list = document.createElement("ul");
  for (const file of files) {
    const item = document.createElement("li");
    item.textContent = file.name;
    list.append(item);
  }
  document.body.append(list);
})();
