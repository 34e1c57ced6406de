// Publishing a plug-in to the community: what would be published is read
// and shown first (domains, senders, fields, templates), then published.

import { X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useT } from '../../frame/i18n';
import { appsTexts } from '../../texts/apps';
import { Modal } from '../../widgets/modal';
import { Spinner } from '../../widgets/views';
import { appsApi } from './api';
import { fieldsOf, Plugin, stringsOf } from './model';

interface Preview {
  name: string;
  description: string;
  republish: boolean;
  domains: string[];
  senders: string[];
  keywords: string[];
  fields: string[];
  titleTemplate: string;
  nextStepTemplate: string;
  doneLabel: string;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function readPreview(data: Record<string, unknown>): Preview {
  const s = (data.summary && typeof data.summary === 'object' ? data.summary : {}) as Record<string, unknown>;
  const named = (Array.isArray(s.senders) ? s.senders : [])
    .filter((x): x is Record<string, unknown> => !!x && typeof x === 'object' && typeof (x as { address?: unknown }).address === 'string')
    .map((x) => (typeof x.name === 'string' && x.name ? `${x.name} <${x.address}>` : (x.address as string)));
  const senders = [...stringsOf(s.senderAddresses), ...named];
  return {
    name: text(data.name),
    description: text(data.description),
    republish: data.republish === true,
    domains: stringsOf(s.domains),
    senders: [...new Set(senders)],
    keywords: stringsOf(s.keywords),
    fields: fieldsOf({ fields: s.fields }).map((f) => (f.label && f.label !== f.name ? `${f.label}（${f.name}）` : f.name)),
    titleTemplate: text(s.titleTemplate),
    nextStepTemplate: text(s.nextStepTemplate),
    doneLabel: text(s.doneLabel),
  };
}

export function PublishDialog({ plugin, onClose, onPublished }: { plugin: Plugin; onClose: () => void; onPublished: (item: unknown, republished: boolean) => void }) {
  const t = useT(appsTexts);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    void appsApi.publishPreview(plugin.id).then((a) => {
      if (!live) return;
      if (a.ok) setPreview(readPreview(a.data));
      else setError(a.error ?? t('previewFailed'));
    });
    return () => {
      live = false;
    };
  }, [plugin.id, t]);

  const publish = async () => {
    if (!preview) return;
    setBusy(true);
    const a = await appsApi.publish(plugin.id);
    setBusy(false);
    if (!a.ok) {
      setError(a.error ?? t('saveFailed'));
      return;
    }
    onPublished(a.data.item, preview.republish || plugin.status === 'public');
  };

  const list = (items: string[]) => (items.length ? items.join(t('listSep')) : t('pv.none'));
  return (
    <Modal onClose={onClose} closable={!busy} labelledBy="publish-title">
      <div className="dialog-head">
        <h2 id="publish-title">{t('publishTitle')}</h2>
        <button type="button" className="icon-button" aria-label={t('close')} onClick={onClose} disabled={busy}>
          <X size={16} />
        </button>
      </div>
      <div className="dialog-body apps-publish">
        {error && <div className="banner banner-error" role="alert">{error}</div>}
        {!preview && !error && <Spinner />}
        {preview && (
          <>
            <p>{t('publishIntro')}</p>
            {preview.republish && <p className="apps-hint">{t('republishNote')}</p>}
            <dl className="apps-summary">
              <dt>{t('pv.name')}</dt>
              <dd>{preview.name}</dd>
              <dt>{t('pv.description')}</dt>
              <dd>{preview.description || t('pv.none')}</dd>
              <dt>{t('pv.domains')}</dt>
              <dd className="pv-domains">{list(preview.domains)}</dd>
              <dt>{t('pv.senders')}</dt>
              <dd className="pv-senders">{list(preview.senders)}</dd>
              <dt>{t('pv.fields')}</dt>
              <dd className="pv-fields">{list(preview.fields)}</dd>
              <dt>{t('pv.keywords')}</dt>
              <dd>{list(preview.keywords)}</dd>
              <dt>{t('pv.title')}</dt>
              <dd>{preview.titleTemplate || t('pv.none')}</dd>
              {preview.nextStepTemplate && (
                <>
                  <dt>{t('pv.nextStep')}</dt>
                  <dd>{preview.nextStepTemplate}</dd>
                </>
              )}
              {preview.doneLabel && (
                <>
                  <dt>{t('pv.doneLabel')}</dt>
                  <dd>{preview.doneLabel}</dd>
                </>
              )}
            </dl>
          </>
        )}
      </div>
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onClose} disabled={busy}>
          {t('cancel')}
        </button>
        <button type="button" className="button primary" onClick={() => void publish()} disabled={!preview || busy}>
          {busy && <Spinner size={14} />}
          {busy ? t('publishing') : t('publish')}
        </button>
      </div>
    </Modal>
  );
}
