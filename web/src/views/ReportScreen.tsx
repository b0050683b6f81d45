import { useEffect, useRef, useState } from "react";
import { getDiagnostics, submitReport } from "../commands";
import type { Translate } from "../i18n";
import { LabelledField } from "../settings/controls";
import type { Diagnostics } from "../types";
import { errorText } from "./errorText";

// A problem report to the maker, optionally with the diagnostics snapshot shown here first.
export function ReportScreen({ t }: { t: Translate }) {
  const [message, setMessage] = useState("");
  const [steps, setSteps] = useState("");
  const [email, setEmail] = useState("");
  const [attach, setAttach] = useState(true);
  const [detailsShown, setDetailsShown] = useState(false);
  const [diagnostics, setDiagnostics] = useState<Diagnostics | null>(null);
  const [success, setSuccess] = useState("");
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  // Guards against a second click landing before the disabled button is drawn.
  const inFlight = useRef(false);

  useEffect(() => {
    getDiagnostics()
      .then(setDiagnostics)
      .catch((reason) => console.error(`get_diagnostics: ${errorText(reason)}`));
  }, []);

  const isBlank = message.trim() === "";
  const send = async () => {
    if (isBlank || inFlight.current) return;
    inFlight.current = true;
    setSending(true);
    setError("");
    try {
      const answer = await submitReport({ message, steps, email, include_diagnostics: attach });
      setSuccess(answer);
      setMessage("");
      setSteps("");
    } catch (reason) {
      setError(errorText(reason));
    } finally {
      inFlight.current = false;
      setSending(false);
    }
  };

  return (
    <div className="panel report">
      <p className="muted small">{t("report_intro")}</p>

      <LabelledField
        htmlFor="report-message"
        label={
          <>
            {t("report_what")} <span className="req">*</span>
          </>
        }
      >
        <textarea
          id="report-message"
          className="text-area"
          rows={5}
          placeholder={t("report_what_ph")}
          value={message}
          onChange={(event) => setMessage(event.target.value)}
        />
      </LabelledField>

      <LabelledField htmlFor="report-steps" label={t("report_steps")}>
        <textarea
          id="report-steps"
          className="text-area"
          rows={3}
          placeholder={t("report_steps_ph")}
          value={steps}
          onChange={(event) => setSteps(event.target.value)}
        />
      </LabelledField>

      <LabelledField htmlFor="report-email" label={t("report_email")}>
        <input
          id="report-email"
          className="text-input wide"
          type="email"
          placeholder={t("report_email_ph")}
          value={email}
          onChange={(event) => setEmail(event.target.value)}
        />
      </LabelledField>

      <div className="field diag-field">
        <div>
          <label className="field-label" htmlFor="report-attach">
            {t("report_attach")}
          </label>
          <span className="field-note">{t("report_attach_note")}</span>
        </div>
        <label className="switch">
          <input
            id="report-attach"
            type="checkbox"
            checked={attach}
            onChange={(event) => setAttach(event.target.checked)}
          />
          <span className="track" />
        </label>
      </div>

      {attach && (
        <>
          <button className="link-button" onClick={() => setDetailsShown((shown) => !shown)}>
            {detailsShown ? t("report_hide_diag") : t("report_show_diag")}
          </button>
          {detailsShown && (
            <pre className="diag-dump">{diagnostics ? JSON.stringify(diagnostics, null, 2) : t("loading")}</pre>
          )}
        </>
      )}

      <div className="report-actions">
        <button className="primary" disabled={isBlank || sending} onClick={send}>
          {sending ? t("report_sending") : t("report_send")}
        </button>
      </div>
      {success && <p className="notice small">{success}</p>}
      {error && <p className="error small">{error}</p>}

      <p className="muted small privacy-note">{t("report_privacy")}</p>
    </div>
  );
}
