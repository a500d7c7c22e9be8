import { windowLabel } from './window';

export function App() {
  return (
    <main data-window={windowLabel(window.location)}>
      <h1>Quillory</h1>
    </main>
  );
}
