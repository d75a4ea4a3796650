export type ViewKey = "library" | "favorites" | "search" | "export" | "sources" | "settings";
