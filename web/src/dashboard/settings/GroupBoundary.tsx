/**
 * Keeps whatever goes wrong while one settings group draws inside that
 * group: it says so in the group's place and offers to draw it again, and
 * the rest of the page stays usable. The page-wide boundary is for what
 * no group can contain.
 */
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { nativeErrorMessage } from '../../native/commands';
import { captureException } from '../../observability/reporting';
import { Button } from '../../ui/Button';
import { Notice } from '../../ui/Notice';

interface Props {
  /** The group's name as the page shows it ("Microphone"). */
  name: string;
  children: ReactNode;
}

export class GroupBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error(`[GroupBoundary] The ${this.props.name} settings failed to draw:`, error, info.componentStack ?? '');
    const reported = error instanceof Error ? error : new Error(nativeErrorMessage(error, 'Unknown settings error'));
    captureException(reported, { category: 'ui', extras: { componentStack: info.componentStack ?? '' }, tags: { 'error.boundary': 'settings_group' } });
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <Notice
        tone="danger"
        title={`${this.props.name} settings could not be shown`}
        body="Quillory got an answer it could not read. Your other settings still work, and nothing was changed."
        action={
          <Button size="sm" variant="outline" onClick={() => this.setState({ failed: false })}>
            Try again
          </Button>
        }
      />
    );
  }
}
