import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { authActions } from './stores/auth/store';
import { stopVocabularySync } from './stores/dictionary';
import { stopHistorySync } from './stores/history';
import { AppErrorBoundary } from './entry/AppErrorBoundary';
import { installGlobalHandlers } from './entry/globalHandlers';
import { Root } from './entry/Root';
import { installBridge } from './native/bridge';
import { installDragRegions } from './native/shell';
import { startCrashReporting } from './observability/reporting';
import { preferencesStore, transcriptionStore } from './stores/transcription';
import { ThemeProvider } from './theme/ThemeProvider';
import './styles.css';

installBridge();
installDragRegions();
startCrashReporting();

window.addEventListener('pagehide', () => {
  authActions.dispose();
  transcriptionStore.dispose();
  preferencesStore.dispose();
  stopHistorySync();
  stopVocabularySync();
});

installGlobalHandlers();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <AppErrorBoundary>
      <ThemeProvider defaultTheme="black" storageKey="quillory-theme">
        <Root />
      </ThemeProvider>
    </AppErrorBoundary>
  </StrictMode>,
);
