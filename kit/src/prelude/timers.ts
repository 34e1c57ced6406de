// Timers without a clock: the engine has no event loop, so a callback runs
// as a promise job, at once, whatever its delay.

export function kitSetTimeout(callback: unknown, _delay?: unknown, ...args: unknown[]): number {
  if (typeof callback === 'function') {
    Promise.resolve().then(() => (callback as (...a: unknown[]) => unknown)(...args));
  }
  return 0;
}

export function kitClearTimeout(_id?: unknown): void {}
