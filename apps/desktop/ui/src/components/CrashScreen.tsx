// A module page that fails to render shows this instead; the rest of the window goes on.
import { Component, type ReactNode } from 'react';

export interface CrashTexts {
  title: string;
  body: string;
  retry: string;
  reload: string;
}

interface Props {
  texts: CrashTexts;
  children: ReactNode;
}

interface State {
  error: Error | null;
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: Error): State {
    return { error };
  }

  render() {
    const { error } = this.state;
    if (!error) return this.props.children;
    const { texts } = this.props;
    return (
      <div className="crash" role="alert">
        <h1>{texts.title}</h1>
        <p>{texts.body}</p>
        <div className="actions">
          <button className="primary" onClick={() => this.setState({ error: null })}>
            {texts.retry}
          </button>
          <button onClick={() => window.location.reload()}>{texts.reload}</button>
        </div>
        <div className="detail">{error.message}</div>
      </div>
    );
  }
}
