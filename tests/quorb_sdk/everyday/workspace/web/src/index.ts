// TODO: wire the API client
export const apiBase = process.env.API_BASE ?? "http://localhost:8000";
