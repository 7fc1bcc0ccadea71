import { useState } from 'react';
import { Modal } from '../../components/Modal';
import { RowMenu } from '../../components/RowMenu';
import { useT } from '../../i18n/i18n';
import { errorClass, errorText } from '../../lib/errors';
import { addNas, nasStore, probeNas, removeNas, setNasEnabled, updateNas, type NasView } from '../../stores/nas';
import { useStore } from '../../stores/store';
import { nasCanSave, nasErrorMessage, nasStatusLine, type NasFormState } from './logic';
import { Confirm } from '../../components/Confirm';
import { Row, Switch } from './Row';

type Probe = { ok: true; shares: string[] } | { ok: false; error: string } | null;

function NasDialog({ editing, onClose }: { editing: NasView | null; onClose: () => void }) {
  const { t, locale } = useT();
  const [form, setForm] = useState<NasFormState>(
    editing ? { name: editing.name, host: editing.host, user: editing.user, password: '', remember: true } : { name: '', host: '', user: '', password: '', remember: true },
  );
  const [busy, setBusy] = useState<'probe' | 'save' | null>(null);
  const [probe, setProbe] = useState<Probe>(null);
  const [error, setError] = useState('');
  const edit = (p: Partial<NasFormState>) => {
    setForm((f) => ({ ...f, ...p }));
    if ('host' in p || 'user' in p || 'password' in p) setProbe(null);
  };
  const test = async () => {
    if (!form.host.trim() || busy) return;
    setBusy('probe');
    setError('');
    try {
      const shares = await probeNas(form.host.trim(), form.user.trim(), form.password, editing?.id ?? null);
      setProbe({ ok: true, shares: Array.isArray(shares) ? shares : [] });
    } catch (e) {
      setProbe({ ok: false, error: nasErrorMessage(t, locale, errorText(e)) });
    } finally {
      setBusy(null);
    }
  };
  const canSave = nasCanSave(form, editing, probe?.ok === true, busy !== null);
  const save = async () => {
    if (!canSave) return;
    setBusy('save');
    setError('');
    const f = { ...form, host: form.host.trim(), user: form.user.trim(), name: form.name.trim() };
    try {
      if (editing) await updateNas(editing.id, f);
      else await addNas(f);
      onClose();
    } catch (e) {
      setError(t('settings.nasFailed', { error: nasErrorMessage(t, locale, errorText(e)) }));
    } finally {
      setBusy(null);
    }
  };
  return (
    <Modal
      title={editing ? t('settings.nasEditTitle', { name: editing.name }) : t('settings.nasAddTitle')}
      onClose={onClose}
      locked={busy !== null}
      testId="nas-dialog"
      footer={
        <>
          <button disabled={busy === 'save'} onClick={onClose}>
            {t('settings.nasCancel')}
          </button>
          <button className="primary" disabled={!canSave} onClick={() => void save()} data-testid="nas-save">
            {busy === 'save' ? t('settings.nasConnecting') : editing ? t('settings.nasSaveChanges') : t('settings.nasConnectSave')}
          </button>
        </>
      }
    >
      <p className="row-desc">{t('settings.nasHow')}</p>
      <label className="field">
        <span>{t('settings.nasHost')}</span>
        <input autoFocus value={form.host} placeholder={t('settings.nasHostHint')} onChange={(e) => edit({ host: e.target.value })} data-field="host" />
      </label>
      <label className="field">
        <span>{t('settings.nasUser')}</span>
        <input value={form.user} placeholder={t('settings.nasGuestHint')} onChange={(e) => edit({ user: e.target.value })} data-field="user" />
      </label>
      <label className="field">
        <span>{t('settings.nasPassword')}</span>
        <input
          type="password"
          value={form.password}
          placeholder={editing?.user ? t('settings.nasPasswordKept') : undefined}
          onChange={(e) => edit({ password: e.target.value })}
          onKeyDown={(e) => e.key === 'Enter' && form.host.trim() && void test()}
          data-field="password"
        />
      </label>
      <div className="probe">
        <button disabled={busy !== null || !form.host.trim()} onClick={() => void test()} data-testid="nas-probe">
          {busy === 'probe' ? t('settings.nasConnecting') : t('settings.nasProbe')}
        </button>
        {probe && (
          <div data-testid="nas-probe-result" className={probe.ok ? undefined : 'error-text'}>
            {probe.ok ? (
              <>
                <div>{probe.shares.length ? t('settings.nasProbeOk', { count: probe.shares.length }) : t('settings.nasProbeNone')}</div>
                {probe.shares.length > 0 && <div className="detail">{probe.shares.join(', ')}</div>}
                <div className="row-desc">{t('settings.nasSharesHint')}</div>
              </>
            ) : (
              t('settings.nasFailed', { error: probe.error })
            )}
          </div>
        )}
      </div>
      <label className="field">
        <span>{t('settings.nasName')}</span>
        <input value={form.name} placeholder={t('settings.nasNameHint')} onChange={(e) => edit({ name: e.target.value })} data-field="name" />
      </label>
      <label className="check">
        <input type="checkbox" checked={form.remember} onChange={(e) => edit({ remember: e.target.checked })} />
        <span>{t('settings.nasRemember')}</span>
      </label>
      {error && (
        <p className="error-text" data-testid="nas-error">
          {error}
        </p>
      )}
    </Modal>
  );
}

export function NasSection() {
  const { t, locale } = useT();
  const list = useStore(nasStore);
  const [busy, setBusy] = useState<string | null>(null);
  const [failures, setFailures] = useState<Record<string, string>>({});
  const [dialog, setDialog] = useState<{ editing: NasView | null } | null>(null);
  const [removing, setRemoving] = useState<NasView | null>(null);
  const run = async (id: string, body: () => Promise<unknown>) => {
    setBusy(id);
    setFailures((f) => ({ ...f, [id]: '' }));
    try {
      await body();
    } catch (e) {
      setFailures((f) => ({ ...f, [id]: nasErrorMessage(t, locale, errorText(e)) }));
    } finally {
      setBusy(null);
    }
  };
  return (
    <section id="sec-nas">
      <h2>{t('settings.nas')}</h2>
      <div className="card">
        <Row title label={t('settings.nasTitle')} desc={t('settings.nasDesc')} info={<p>{t('settings.nasInfo')}</p>}>
          <button onClick={() => setDialog({ editing: null })} data-testid="add-nas">
            {t('settings.nasAdd')}
          </button>
        </Row>
        {list.map((n) => (
          <Row key={n.id} label={n.name} desc={nasStatusLine(t, n, busy === n.id, failures[n.id], errorClass)} testId="nas-row">
            <Switch label={t('settings.nasEnabled')} checked={n.enabled} disabled={busy === n.id} onChange={(on) => void run(n.id, () => setNasEnabled(n.id, on))} />
            <RowMenu
              label={t('more.open')}
              actions={[
                { label: t('settings.nasEdit'), onChoose: () => setDialog({ editing: n }) },
                { label: t('settings.nasRemove'), onChoose: () => setRemoving(n), danger: true },
              ]}
            />
          </Row>
        ))}
      </div>
      {dialog && <NasDialog editing={dialog.editing} onClose={() => setDialog(null)} />}
      {removing && (
        <Confirm
          title={t('settings.nasRemoveTitle', { name: removing.name })}
          body={t('settings.nasRemoveBody')}
          action={t('settings.nasRemoveConfirm')}
          onClose={() => setRemoving(null)}
          onConfirm={() => void run(removing.id, () => removeNas(removing.id))}
          testId="confirm-remove-nas"
        />
      )}
    </section>
  );
}
