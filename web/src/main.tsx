import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { authActions } from './auth/authStore';
import { installBridge } from './native/bridge';
import { startCrashReporting } from './observability/reporting';
import { preferencesStore, transcriptionStore } from './stores/transcription';
import { stopHistorySync } from './data/history';
import { stopVocabularySync } from './data/dictionary';
import { ThemeProvider } from './theme/ThemeProvider';
import './styles.css';

installBridge();
startCrashReporting();

window.addEventListener('pagehide', () => {
  authActions.dispose();
  transcriptionStore.dispose();
  preferencesStore.dispose();
  stopHistorySync();
  stopVocabularySync();
});

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ThemeProvider defaultTheme="black" storageKey="quillory-theme">
      <App />
    </ThemeProvider>
  </StrictMode>,
);
