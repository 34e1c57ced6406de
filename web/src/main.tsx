// Entry of the page: boot the frame, then render the routes.

import { createRoot } from 'react-dom/client';
import { App } from './App';
import { boot, reporter } from './frame/boot';
import { currentLang, LANG_INFO } from './frame/lang';
import './styles.css';

boot();

document.documentElement.lang = LANG_INFO[currentLang()].tag;
const root = createRoot(document.getElementById('root')!, {
  onUncaughtError: (error, info) => reporter.renderError('uncaught', error, info.componentStack, () => console.error(error)),
  onCaughtError: (error, info) => reporter.renderError('caught', error, info.componentStack, () => console.error(error)),
  onRecoverableError: (error, info) =>
    reporter.renderError('recovered', error, info.componentStack, () => console.error(error)),
});
root.render(<App />);
