// The two Intl formatters the kit uses; the engine has no Intl. Dates are
// read in a named zone through host "tz"; numbers are written in the
// en-US style with their own rounding.
import { kitHost } from './host';

function pad(n: number, width: number): string {
  const digits = String(Math.abs(n)).padStart(width, '0');
  return n < 0 ? '-' + digits : digits;
}

export interface DateTimePart {
  type: string;
  value: string;
}

export class KitDateTimeFormat {
  private readonly zone: string;

  constructor(_locale?: unknown, options?: { timeZone?: unknown }) {
    this.zone = options && options.timeZone !== undefined ? String(options.timeZone) : 'UTC';
    kitHost('tz', { zone: this.zone, at: 0 });
  }

  formatToParts(date?: unknown): DateTimePart[] {
    const ms = date === undefined ? Date.now() : date instanceof Date ? date.getTime() : Number(date);
    if (!Number.isFinite(ms)) throw new RangeError('Invalid time value');
    const [year, month, day, hour, minute, second] = kitHost('tz', { zone: this.zone, at: ms }) as number[];
    return [
      { type: 'month', value: pad(month, 2) },
      { type: 'literal', value: '/' },
      { type: 'day', value: pad(day, 2) },
      { type: 'literal', value: '/' },
      { type: 'year', value: pad(year, 4) },
      { type: 'literal', value: ', ' },
      { type: 'hour', value: pad(hour, 2) },
      { type: 'literal', value: ':' },
      { type: 'minute', value: pad(minute, 2) },
      { type: 'literal', value: ':' },
      { type: 'second', value: pad(second, 2) },
    ];
  }

  format(date?: unknown): string {
    return this.formatToParts(date)
      .map((p) => p.value)
      .join('');
  }

  resolvedOptions(): { locale: string; timeZone: string } {
    return { locale: 'en-US', timeZone: this.zone };
  }
}

function digitsOption(value: unknown, fallback: number): number {
  if (value === undefined) return fallback;
  const n = Math.trunc(Number(value));
  return Number.isFinite(n) ? Math.min(Math.max(n, 0), 20) : fallback;
}

/** x × 10^k through the decimal exponent, so no binary multiplication error creeps in. */
function shift(x: number, k: number): number {
  const [mantissa, exponent] = String(x).split('e');
  return Number(`${mantissa}e${Number(exponent || 0) + k}`);
}

/** The decimal digits of a whole number from its shortest text ("1e+24" gives "1" and 24 zeros). */
function wholeDigits(x: number): string {
  const text = String(x);
  const e = text.indexOf('e');
  if (e < 0) return text;
  const mantissa = text.slice(0, e);
  const dot = mantissa.indexOf('.');
  const digits = mantissa.replace('.', '');
  return digits.padEnd((dot < 0 ? mantissa.length : dot) + Number(text.slice(e + 1)), '0');
}

export class KitNumberFormat {
  private readonly max: number;
  private readonly min: number;

  constructor(_locale?: unknown, options?: { maximumFractionDigits?: unknown; minimumFractionDigits?: unknown }) {
    this.max = digitsOption(options?.maximumFractionDigits, 3);
    this.min = Math.min(digitsOption(options?.minimumFractionDigits, 0), this.max);
  }

  format(value: unknown): string {
    const n = Number(value);
    if (!Number.isFinite(n)) return String(n);
    const abs = Math.abs(n);
    const shifted = shift(abs, this.max);
    // Math.round takes .5 up, which for a magnitude is half away from zero.
    const digits = Number.isFinite(shifted)
      ? wholeDigits(Math.round(shifted))
      : wholeDigits(abs) + '0'.repeat(this.max);
    const padded = digits.padStart(this.max + 1, '0');
    const whole = padded.slice(0, padded.length - this.max);
    let fraction = padded.slice(padded.length - this.max).replace(/0+$/, '');
    fraction = fraction.padEnd(this.min, '0');
    const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
    const zero = /^0*$/.test(digits);
    return (n < 0 && !zero ? '-' : '') + grouped + (fraction ? '.' + fraction : '');
  }
}
