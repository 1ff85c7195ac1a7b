// Sample semantic-search client module: one query helper.
export async function search(query) {
  const response = await fetch("/.app-search/query", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ query }),
  });
  return response.ok ? response.json() : [];
}
