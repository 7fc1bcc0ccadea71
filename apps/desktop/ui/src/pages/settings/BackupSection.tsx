import { useEffect, useRef, useState } from 'react';
import { saveDialog, openDialog } from '../../bridge/bridge';
import { invoke } from '../../bridge/bridge';
import { Modal } from '../../components/Modal';
import { RowMenu } from '../../components/RowMenu';
import { useT } from '../../i18n/i18n';
import { errorText, spaceMessageOr } from '../../lib/errors';
import {
  backupNow,
  backupStore,
  peekBackup,
  refreshBackup,
  removeTarget,
  restoreBackup,
  saveTarget,
  setBackupOptions,
  type BackupTarget,
  type TargetForm,
} from '../../stores/backup';
import { applyRestoredSettings, getSettings } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { bumpStyleRevision, refreshStyles } from '../../stores/styles';
import { backupSummary, clampKeep, exportedText, importedText, said, targetCanSave, whenText, type Said, type TasteCounts } from './logic';
import { refreshPrefs } from './pageState';
import { Confirm } from '../../components/Confirm';
import { Row, Switch } from './Row';

type Busy = 'save' | 'toggle' | 'now' | 'restore' | 'remove' | null;

// A taste import or a backup restore answers [counts, settings or null]: the settings it
// brings are applied, and the styles and the summary read again.
export async function applyTasteAnswer(answer: unknown): Promise<TasteCounts> {
  const [counts, settings] = Array.isArray(answer) ? answer : [answer, null];
  applyRestoredSettings(settings);
  await refreshStyles();
  bumpStyleRevision();
  await refreshPrefs();
  const c = (counts ?? {}) as Partial<TasteCounts>;
  return { styles: c.styles ?? 0, examples: c.examples ?? 0, refs: c.refs ?? 0 };
}

function ManualBackup() {
  const { t, locale } = useT();
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<Said | null>(null);
  const run = async (body: () => Promise<Said | null>) => {
    setBusy(true);
    try {
      const done = await body();
      if (done !== null) setResult(done);
    } catch (e) {
      const error = errorText(e);
      setResult(said((tr, loc) => tr('settings.tasteFailed', { error: spaceMessageOr(tr, loc, error) }), true));
    } finally {
      setBusy(false);
    }
  };
  const doExport = () =>
    run(async () => {
      const path = await saveDialog({ title: t('settings.exportTastePick'), defaultPath: 'zephlin-taste.json', filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!path) return null;
      const counts = await invoke<TasteCounts>('taste_export', { path, settings: getSettings() });
      return said((tr) => exportedText(tr, counts));
    });
  const doImport = () =>
    run(async () => {
      const picked = await openDialog({ title: t('settings.importTastePick'), filters: [{ name: 'JSON', extensions: ['json'] }], multiple: false });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return null;
      const c = await applyTasteAnswer(await invoke('taste_import', { path }));
      return said((tr) => importedText(tr, c));
    });
  return (
    <Row
      label={t('settings.exportTaste')}
      desc={result ? <span className={result.error ? 'error-text' : undefined}>{result.say(t, locale)}</span> : t('settings.exportTasteDesc')}
      info={<p>{t('settings.exportTasteInfo')}</p>}
      testId="taste"
    >
      <button disabled={busy} onClick={() => void doExport()} data-testid="taste-export">
        {t('settings.exportTasteBtn')}
      </button>
      <button disabled={busy} onClick={() => void doImport()} data-testid="taste-import">
        {t('settings.importTasteBtn')}
      </button>
    </Row>
  );
}

const EMPTY: TargetForm = { name: '', kind: 'r2', account: '', bucket: '', accessKey: '', secret: '' };

function TargetDialog({ editing, onClose, onSaved }: { editing: BackupTarget | null; onClose: () => void; onSaved: () => void }) {
  const { t, locale } = useT();
  const [form, setForm] = useState<TargetForm>(
    editing
      ? { name: editing.name, kind: editing.kind || 'r2', account: editing.account, bucket: editing.bucket, accessKey: editing.access_key, secret: '' }
      : EMPTY,
  );
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const set = (p: Partial<TargetForm>) => setForm((f) => ({ ...f, ...p }));
  const ok = targetCanSave(form, editing, saving);
  const save = async () => {
    if (!ok) return;
    setSaving(true);
    setError('');
    try {
      await saveTarget(editing?.id ?? null, form);
      onSaved();
    } catch (e) {
      setError(t('settings.backupFailed', { error: spaceMessageOr(t, locale, errorText(e)) }));
    } finally {
      setSaving(false);
    }
  };
  const field = (key: keyof TargetForm, label: string, placeholder?: string, type = 'text') => (
    <label className="field">
      <span>{label}</span>
      <input type={type} value={form[key]} placeholder={placeholder} onChange={(e) => set({ [key]: e.target.value })} data-field={key} />
    </label>
  );
  return (
    <Modal
      title={editing ? t('settings.backupEditTitle', { name: editing.name }) : t('settings.backupAddTitle')}
      onClose={onClose}
      locked={saving}
      testId="target-dialog"
      footer={
        <>
          <button disabled={saving} onClick={onClose}>
            {t('organize.cancel')}
          </button>
          <button className="primary" disabled={!ok} onClick={() => void save()}>
            {t(saving ? 'settings.backupTesting' : 'settings.backupSave')}
          </button>
        </>
      }
    >
      {field('name', t('settings.backupName'), t('settings.backupNameHint'))}
      <label className="field">
        <span>{t('settings.backupKind')}</span>
        <select value={form.kind} disabled={!!editing} onChange={(e) => set({ kind: e.target.value })}>
          <option value="r2">Cloudflare R2</option>
        </select>
      </label>
      <p className="row-desc">{t('settings.backupHow')}</p>
      {field('account', t('settings.backupEndpoint'), t('settings.backupAccountHint'))}
      {field('bucket', t('settings.backupBucket'), 'zephlin')}
      {field('accessKey', t('settings.backupAccount'))}
      {field('secret', t('settings.backupSecret'), editing?.has_secret ? t('settings.backupSecretKept') : undefined, 'password')}
      {error && (
        <p className="error-text" data-testid="target-error">
          {error}
        </p>
      )}
    </Modal>
  );
}

// Steps start from the number in the field, not from the stored one: the back end may not
// have answered the last change yet, and the user steps from what they see. A stored number
// that arrives while the user is typing, or while a change of the field is still unanswered
// (an older answer, an automatic backup's status), never replaces the field: that would lose
// what was typed or show a number that is about to change again. Once every change is
// answered the field shows what the back end keeps.
export function KeepStepper({ value, disabled }: { value: number; disabled: boolean }) {
  const { t } = useT();
  const [text, setText] = useState(String(value));
  const [typing, setTyping] = useState(false);
  const [unanswered, setUnanswered] = useState(0);
  const current = useRef(value);
  useEffect(() => {
    if (typing || unanswered > 0) return;
    current.current = value;
    setText(String(value));
  }, [value, typing, unanswered]);
  const shown = () => clampKeep(text) ?? current.current;
  const commit = (v: number | string) => {
    setTyping(false);
    const n = clampKeep(v);
    if (n === null) return setText(String(current.current));
    setText(String(n));
    if (n === current.current) return;
    current.current = n;
    setUnanswered((c) => c + 1);
    void setBackupOptions(null, n)
      .catch(() => {})
      .finally(() => setUnanswered((c) => c - 1));
  };
  return (
    <div className="stepper">
      <button aria-label="−" disabled={disabled} onClick={() => commit(shown() - 1)}>
        −
      </button>
      <input
        inputMode="numeric"
        aria-label={t('settings.backupKeep')}
        value={text}
        disabled={disabled}
        onChange={(e) => {
          setTyping(true);
          setText(e.target.value.replace(/\D/g, ''));
        }}
        onBlur={() => commit(text)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') return commit(text);
          const step = e.key === 'ArrowUp' ? 1 : e.key === 'ArrowDown' ? -1 : 0;
          if (step) {
            e.preventDefault();
            commit(shown() + step);
          }
        }}
      />
      <button aria-label="+" disabled={disabled} onClick={() => commit(shown() + 1)}>
        +
      </button>
    </div>
  );
}

export function BackupSection() {
  const { t, locale } = useT();
  const status = useStore(backupStore);
  const [busy, setBusy] = useState<Busy>(null);
  const [dialog, setDialog] = useState<{ editing: BackupTarget | null } | null>(null);
  const [removing, setRemoving] = useState<BackupTarget | null>(null);
  const [picking, setPicking] = useState(false);
  const [result, setResult] = useState<Said | null>(null);
  const [saved, setSaved] = useState(false);
  const when = (secs: number) => whenText(locale, secs);
  const targets = status?.targets ?? [];

  const act = async (what: Exclude<Busy, null>, body: () => Promise<void>) => {
    setBusy(what);
    try {
      await body();
    } finally {
      setBusy(null);
    }
  };

  const now = () =>
    act('now', async () => {
      try {
        await backupNow();
        setResult(said((tr) => tr('settings.backupDone')));
      } catch (e) {
        const error = errorText(e);
        setResult(said((tr, loc) => tr('settings.backupFailed', { error: spaceMessageOr(tr, loc, error) }), true));
      }
      await refreshBackup();
    });

  const restore = (target: BackupTarget) =>
    act('restore', async () => {
      try {
        let sentence = '';
        try {
          const meta = (await peekBackup(target.id)) as { device?: string; platform?: string; exported_at?: number } | null;
          if (meta && typeof meta === 'object') {
            sentence = ` ${t('settings.backupFrom', { device: meta.device || meta.platform || '', when: when(meta.exported_at ?? 0) })}`;
          }
        } catch {
          /* asked without the sentence */
        }
        if (!window.confirm(t('settings.backupRestoreConfirm', { name: target.name }) + sentence)) return;
        const c = await applyTasteAnswer(await restoreBackup(target.id));
        setResult(said((tr) => importedText(tr, c)));
      } catch (e) {
        const error = errorText(e);
        setResult(said((tr, loc) => tr('settings.backupFailed', { error: spaceMessageOr(tr, loc, error) }), true));
      }
    });

  // Only complete destinations are backed up, so only they can be restored from.
  const complete = targets.filter((x) => x.account && x.bucket && x.access_key);
  const startRestore = () => {
    if (complete.length === 1) void restore(complete[0]!);
    else if (complete.length > 1) setPicking(true);
  };

  const targetDesc = (x: BackupTarget) =>
    `${x.last_error ? '○' : '●'} ${x.last_error ? t('settings.backupErrored') : x.last_ok ? t('settings.backupLast', { when: when(x.last_ok) }) : t('settings.backupReady')} · Cloudflare R2 · ${x.bucket}`;

  const summary = status ? backupSummary(status, when) : null;

  return (
    <section id="sec-backup">
      <h2>{t('settings.backup')}</h2>
      <div className="card">
        <ManualBackup />
      </div>
      <div className="card">
        <Row label={t('settings.backupTargets')} desc={saved ? t('settings.backupSaved') : undefined} title testId="targets">
          <button disabled={busy !== null} onClick={() => (setSaved(false), setDialog({ editing: null }))} data-testid="add-target">
            {t('settings.backupAddTarget')}
          </button>
        </Row>
        {targets.map((x) => (
          <Row key={x.id} label={x.name} desc={targetDesc(x)} testId="target">
            <RowMenu
              label={t('more.open')}
              disabled={busy !== null}
              actions={[
                { label: t('settings.backupEdit'), onChoose: () => (setSaved(false), setDialog({ editing: x })) },
                { label: t('settings.backupRemove'), onChoose: () => setRemoving(x), danger: true },
              ]}
            />
          </Row>
        ))}
        {status?.configured && (
          <>
            <Row
              label={t('settings.backupAuto')}
              info={<p>{t('settings.backupInfo')}</p>}
              desc={
                result ? (
                  <span className={result.error ? 'error-text' : undefined}>{result.say(t, locale)}</span>
                ) : summary ? (
                  t(summary.key, summary.vars)
                ) : undefined
              }
              testId="auto-backup"
            >
              <button disabled={busy !== null} onClick={() => void now()} data-testid="backup-now">
                {t(busy === 'now' ? 'settings.backupRunning' : 'settings.backupNow')}
              </button>
              <button disabled={busy !== null} onClick={startRestore} data-testid="backup-restore">
                {t(busy === 'restore' ? 'settings.backupRestoring' : 'settings.backupRestore')}
              </button>
              <Switch
                label={t('settings.backupAutoLabel')}
                checked={status.enabled}
                disabled={busy !== null}
                onChange={() => void act('toggle', () => setBackupOptions(!status.enabled, null).then(() => {}, () => {}))}
              />
            </Row>
            <Row label={t('settings.backupKeep')} desc={t('settings.backupKeepHint')} testId="keep">
              <KeepStepper value={Math.max(1, status.keep || 1)} disabled={busy !== null} />
            </Row>
          </>
        )}
      </div>
      {dialog && (
        <TargetDialog
          editing={dialog.editing}
          onClose={() => setDialog(null)}
          onSaved={() => {
            setDialog(null);
            setSaved(true);
          }}
        />
      )}
      {removing && (
        <Confirm
          title={t('settings.backupRemoveTitle', { name: removing.name })}
          body={t('settings.backupRemoveBody')}
          action={t('settings.backupRemoveConfirm')}
          onClose={() => setRemoving(null)}
          onConfirm={() => void act('remove', () => removeTarget(removing.id).then(() => {}, () => {}))}
          testId="confirm-remove-target"
        />
      )}
      {picking && (
        <Modal
          title={t('settings.backupRestorePick')}
          onClose={() => setPicking(false)}
          testId="restore-pick"
          footer={<button onClick={() => setPicking(false)}>{t('organize.cancel')}</button>}
        >
          <ul className="pick-list">
            {complete.map((x) => (
              <li key={x.id}>
                <button
                  onClick={() => {
                    setPicking(false);
                    void restore(x);
                  }}
                >
                  <span>{x.name}</span>
                  <span className="row-desc">
                    Cloudflare R2 · {x.bucket}
                    {x.last_ok ? ` · ${t('settings.backupLast', { when: when(x.last_ok) })}` : ''}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        </Modal>
      )}
    </section>
  );
}
