import { windowLabel } from './window';

export function App() {
  const label = windowLabel(window.location);
  return (
    <main data-window={label}>
      <h1>Quillory</h1>
      <p>{label === 'main' ? 'Recording pill' : 'Dashboard'}</p>
    </main>
  );
}
