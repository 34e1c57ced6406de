// Stands in for a server-only import of the web code: nothing.
export {};
