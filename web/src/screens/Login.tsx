// Sign-in with a code sent by e-mail; signing in with a new address creates
// the account. After success the page loads anew at the safe next path.

import { Check, Mail } from 'lucide-react';
import { FormEvent, useEffect, useMemo, useRef, useState } from 'react';
import logo from '../assets/128x128@2x.png';
import { useT } from '../frame/i18n';
import { readJsonObject, sendJson, textOr } from '../frame/json';
import { safeNext } from '../frame/safeNext';
import { loginTexts } from '../texts/login';
import { Spinner } from '../widgets/views';

/** The product's web site, where its published terms and privacy pages live. */
export const PRODUCT_SITE = 'https://tidepost.app';

/** Keeps digits only, at most 6. */
export function codeInput(raw: string): string {
  return raw.replace(/\D/g, '').slice(0, 6);
}

async function postJson(path: string, body: unknown): Promise<Record<string, unknown>> {
  const res = await sendJson(path, body);
  const obj = await readJsonObject(res);
  if (!res.ok) obj.success = false;
  return obj;
}

export function LoginScreen() {
  const t = useT(loginTexts);
  const query = useMemo(() => new URLSearchParams(location.search), []);
  const lockedEmail = query.get('email')?.trim() || '';
  const next = safeNext(query.get('next'));

  const [email, setEmail] = useState(lockedEmail);
  const [agreed, setAgreed] = useState(false);
  const [step, setStep] = useState<'email' | 'code'>('email');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState<'send' | 'verify' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const consentRef = useRef<HTMLDivElement>(null);
  const codeRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (step === 'code') codeRef.current?.focus();
  }, [step]);

  const needConsent = (): boolean => {
    if (agreed) return false;
    consentRef.current?.scrollIntoView({ block: 'center', behavior: 'smooth' });
    return true;
  };

  const send = async () => {
    if (needConsent() || busy) return;
    setBusy('send');
    setError(null);
    setMessage(null);
    try {
      const r = await postJson('/api/email-login/request-code', { email: email.trim() });
      if (r.success !== true) {
        setError(textOr(r.error, t('sendFailed')));
        return;
      }
      setStep('code');
      setMessage(textOr(r.message, t('sent')));
    } catch {
      setError(t('sendFailed'));
    } finally {
      setBusy(null);
    }
  };

  const verify = async () => {
    if (needConsent() || busy || code.length !== 6) return;
    setBusy('verify');
    setError(null);
    try {
      const r = await postJson('/api/email-login/verify', { email: email.trim(), code });
      if (r.success !== true) {
        setError(textOr(r.error, t('verifyFailed')));
        setMessage(null);
        return;
      }
      const redirect = typeof r.redirect === 'string' ? safeNext(r.redirect) : null;
      location.replace(redirect ?? next ?? '/dashboard');
    } catch {
      setError(t('verifyFailed'));
      setMessage(null);
    } finally {
      setBusy(null);
    }
  };

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    if (step === 'email') void send();
    else void verify();
  };

  return (
    <div className="login-page">
      <form className="login-card" onSubmit={onSubmit} noValidate>
        <div className="login-brand">
          <img src={logo} alt="" width={40} height={40} />
          <span>{t('product')}</span>
        </div>
        <h1>{t('title')}</h1>
        <p className="muted">{t('subtitle')}</p>

        <label className="field">
          <span className="field-label">{t('email')}</span>
          <span className="input-with-icon">
            <Mail size={16} />
            <input
              type="email"
              name="email"
              autoComplete="email"
              required
              value={email}
              readOnly={!!lockedEmail}
              placeholder={t('emailPlaceholder')}
              onChange={(e) => setEmail(e.target.value)}
            />
          </span>
        </label>

        {step === 'code' && (
          <label className="field">
            <span className="field-label">{t('code')}</span>
            <input
              ref={codeRef}
              className="code-input"
              inputMode="numeric"
              autoComplete="one-time-code"
              name="code"
              placeholder="000000"
              value={code}
              onChange={(e) => setCode(codeInput(e.target.value))}
            />
          </label>
        )}

        {error && (
          <div className="form-error" role="alert">
            {error}
          </div>
        )}
        {!error && message && (
          <div className="form-success" role="status">
            {message}
          </div>
        )}

        {step === 'email' ? (
          <button type="submit" className="button primary wide" disabled={!agreed || !!busy || !email.trim()}>
            {busy === 'send' && <Spinner size={14} />}
            {busy === 'send' ? t('sending') : t('send')}
          </button>
        ) : (
          <>
            <button type="submit" className="button primary wide" disabled={!agreed || !!busy || code.length !== 6}>
              {busy === 'verify' && <Spinner size={14} />}
              {busy === 'verify' ? t('verifying') : t('verify')}
            </button>
            <button type="button" className="link-button center" disabled={!agreed || !!busy} onClick={() => void send()}>
              {busy === 'send' ? t('sending') : t('resend')}
            </button>
          </>
        )}

        <div className="consent" ref={consentRef}>
          <button
            type="button"
            role="checkbox"
            aria-checked={agreed}
            className={agreed ? 'round-check checked' : 'round-check'}
            onClick={() => setAgreed((v) => !v)}
          >
            {agreed && <Check size={12} strokeWidth={3} />}
          </button>
          <span className="consent-text" onClick={() => setAgreed((v) => !v)}>
            {t('consentPrefix')}
            <a href={`${PRODUCT_SITE}/legal/terms`} target="_blank" rel="noreferrer" onClick={(e) => e.stopPropagation()}>
              {t('terms')}
            </a>
            {t('and')}
            <a href={`${PRODUCT_SITE}/legal/privacy`} target="_blank" rel="noreferrer" onClick={(e) => e.stopPropagation()}>
              {t('privacy')}
            </a>
          </span>
        </div>
        {!agreed && <div className="consent-hint">{t('consentHint')}</div>}
        <p className="login-tip">{t('tip')}</p>
      </form>
    </div>
  );
}
