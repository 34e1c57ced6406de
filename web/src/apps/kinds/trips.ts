// The flight kind ("trips"): the title, next step, due date, close
// suggestion and facts of one flight from its fields, and the works
// summary's line about the coming flights.

import { AIRLINES, providerName } from './providers';
import { Day, dayText, fieldText, KindLang, validDay, weekdayText } from './format';
import type { Fact, Presented } from './bills';

type Fields = Record<string, unknown>;

const TEXTS = {
  zh: {
    route: (o: string, d: string) => `${o} → ${d}`,
    cancelled: '航班已取消，请确认退款或改签',
    cancelledReason: '航班已取消',
    departs: (day: string, wd: string, time: string) => `${day}（${wd}）${time} 起飞`,
    changed: (prev: string) => `，原定 ${prev}`,
    checkin: '可以办理值机了',
    dateOnly: (day: string) => `${day}出发，起飞时间见邮件`,
    unknown: '没读出航班日期，打开邮件查看',
    labels: { airline: '航空公司', flightNumber: '航班号', date: '日期', origin: '出发', destination: '到达', departureTime: '起飞时间', arrivalTime: '到达时间', gate: '登机口', seat: '座位', pnr: '订座编号', status: '状态' },
  },
  en: {
    route: (o: string, d: string) => `${o} → ${d}`,
    cancelled: 'Flight cancelled; check the refund or rebooking',
    cancelledReason: 'The flight was cancelled',
    departs: (day: string, wd: string, time: string) => `Departs ${wd}, ${day} at ${time}`,
    changed: (prev: string) => ` (was ${prev})`,
    checkin: 'Check-in is open',
    dateOnly: (day: string) => `Departs ${day}; see the email for the time`,
    unknown: 'Flight date not found; open the email to check',
    labels: { airline: 'Airline', flightNumber: 'Flight', date: 'Date', origin: 'From', destination: 'To', departureTime: 'Departs', arrivalTime: 'Arrives', gate: 'Gate', seat: 'Seat', pnr: 'Booking code', status: 'Status' },
  },
};

const STATUS = {
  zh: { scheduled: '计划', checkin_open: '值机中', boarding: '登机中', delayed: '延误', cancelled: '已取消', departed: '已起飞', arrived: '已到达' },
  en: { scheduled: 'Scheduled', checkin_open: 'Check-in open', boarding: 'Boarding', delayed: 'Delayed', cancelled: 'Cancelled', departed: 'Departed', arrived: 'Arrived' },
} as const;

/** A clock time "H:MM" or "HH:MM", or "". */
function timeOf(v: unknown): string {
  const t = fieldText(v);
  return /^([01]?\d|2[0-3]):[0-5]\d$/.test(t) ? t : '';
}

export function presentTrip(fields: Fields, lang: KindLang): Presented {
  const x = TEXTS[lang];
  const airlineRaw = fieldText(fields.airline);
  const airline = airlineRaw ? providerName(AIRLINES, airlineRaw, lang, '') : '';
  const flight = fieldText(fields.flightNumber).toUpperCase();
  const date = validDay(fields.date);
  const origin = fieldText(fields.origin);
  const destination = fieldText(fields.destination);
  const departs = timeOf(fields.departureTime);
  const previous = timeOf(fields.previousDepartureTime);
  const status = fieldText(fields.status).toLowerCase();
  const mailType = fieldText(fields.mailType).toLowerCase();
  const cancelled = mailType === 'cancelled' || status === 'cancelled';

  const route = origin && destination ? x.route(origin, destination) : origin || destination;
  const head = [airline, flight].filter(Boolean).join(' ');
  const tail = [date ? dayText(date, lang) : '', route].filter(Boolean).join(' ');
  const title = head || tail ? [head, tail].filter(Boolean).join(' · ') : null;

  let nextStep: string;
  if (cancelled) nextStep = x.cancelled;
  else if (departs && date) nextStep = x.departs(dayText(date, lang), weekdayText(date, lang), departs) + (previous && previous !== departs ? x.changed(previous) : '');
  else if (mailType === 'checkin' || status === 'checkin_open') nextStep = x.checkin;
  else if (date) nextStep = x.dateOnly(dayText(date, lang));
  else nextStep = x.unknown;

  const statusText = (STATUS[lang] as Record<string, string>)[status] ?? fieldText(fields.status);
  const facts: Fact[] = [];
  const fact = (field: keyof typeof x.labels, value: string) => value && facts.push({ field, label: x.labels[field], value });
  fact('airline', airline);
  fact('flightNumber', flight);
  fact('date', date ? dayText(date, lang) : '');
  fact('origin', origin);
  fact('destination', destination);
  fact('departureTime', departs);
  fact('arrivalTime', timeOf(fields.arrivalTime));
  fact('gate', fieldText(fields.gate));
  fact('seat', fieldText(fields.seat));
  fact('pnr', fieldText(fields.pnr));
  fact('status', statusText);

  return { title, nextStep, dueDate: date?.iso ?? null, closeReason: cancelled ? x.cancelledReason : null, doneLabel: null, facts };
}

const SUMMARY = {
  zh: { today: '今天', tomorrow: '明天', more: '等', line: (n: number, days: string) => `${n} 个航班：${days}`, sep: '、' },
  en: { today: 'today', tomorrow: 'tomorrow', more: ' and more', line: (n: number, days: string) => `${n} flight${n === 1 ? '' : 's'}: ${days}`, sep: ', ' },
};

/** The works summary's line about the flights dated `today` or later, or null when there are none. */
export function tripSummary(works: readonly { fields: Fields }[], today: Day, lang: KindLang): string | null {
  const s = SUMMARY[lang];
  const days = works
    .map((w) => validDay(w.fields.date))
    .filter((d): d is Day => !!d && d.iso >= today.iso)
    .sort((a, b) => (a.iso < b.iso ? -1 : a.iso > b.iso ? 1 : 0));
  if (!days.length) return null;
  const tomorrow = validDay(new Date(Date.UTC(today.year, today.month - 1, today.day + 1)).toISOString().slice(0, 10));
  const named = days.slice(0, 3).map((d) => (d.iso === today.iso ? s.today : d.iso === tomorrow?.iso ? s.tomorrow : dayText(d, lang)));
  return s.line(days.length, named.join(s.sep) + (days.length > 3 ? s.more : ''));
}
