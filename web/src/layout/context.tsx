// The shell and the shell context as screens read them.

import { createContext, useContext } from 'react';
import { EMPTY_SHELL, Shell } from '../frame/shell';
import { ShellContext, shellContext } from './model';

export interface ShellState {
  shell: Shell;
  ctx: ShellContext;
  /** Updates the shown shell (a saved display name, merged extras). */
  patchShell: (patch: Partial<Shell>) => void;
}

export const ShellStateContext = createContext<ShellState>({
  shell: EMPTY_SHELL,
  ctx: shellContext(EMPTY_SHELL, ''),
  patchShell: () => {},
});

export function useShellState(): ShellState {
  return useContext(ShellStateContext);
}

export function useShellContext(): ShellContext {
  return useContext(ShellStateContext).ctx;
}
