// Page bootstrap: the stored theme and language are applied before the first render.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { prepareDateFormatsWhenIdle } from "./shared/format";
import { LanguageService } from "./shared/language";
import { ThemeService } from "./shared/theme";
import "./styles/index.css";

async function bootstrap(): Promise<void> {
  const root = document.getElementById("root");
  if (!root) throw new Error("Application root element was not found");
  const theme = ThemeService.init();
  const language = LanguageService.init();
  await Promise.all([theme, language]);
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  // Made while nothing else is under way, not by the first session opened.
  void prepareDateFormatsWhenIdle();
}

void bootstrap();
