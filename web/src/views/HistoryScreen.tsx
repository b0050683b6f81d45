import { useEffect, useRef, useState } from "react";
import { historyClear, historyDelete, historyExportCsv, historyList } from "../commands";
import { onHistoryChanged } from "../events";
import type { Translate } from "../i18n";
import { useNativeEvent } from "../nativeEvents";
import type { HistoryEntry } from "../types";
import { errorText } from "./errorText";

const SEARCH_DELAY_MS = 200;
const LIST_LIMIT = 200;
const COPIED_MS = 1200;
const NOTICE_MS = 8000;

// Runs `action` after `ms`; a later start replaces a waiting one, and nothing runs once the
// view is gone.
function useRestartableTimer() {
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  return (ms: number, action: () => void) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(action, ms);
  };
}

// The stored dictations, newest first, with search, copy, delete, delete-all and CSV export.
export function HistoryScreen({ t }: { t: Translate }) {
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [search, setSearch] = useState("");
  const [error, setError] = useState("");
  const [exportedPath, setExportedPath] = useState("");
  const [copiedId, setCopiedId] = useState<number | null>(null);
  const newestLoad = useRef(0);
  const copiedTimer = useRestartableTimer();
  const noticeTimer = useRestartableTimer();

  // Only the answer to the newest load is shown, so a slow answer to an older search never
  // replaces the list of the text now in the box.
  const load = (query: string) => {
    const number = ++newestLoad.current;
    historyList(query, LIST_LIMIT).then(
      (rows) => {
        if (number !== newestLoad.current) return;
        setEntries(rows);
        setError("");
      },
      (reason) => {
        if (number === newestLoad.current) setError(errorText(reason));
      },
    );
  };

  useEffect(() => {
    const timer = setTimeout(() => load(search), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [search]);

  useNativeEvent<void>(onHistoryChanged, () => load(search));

  const copy = (entry: HistoryEntry) => {
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(entry.text))
      .then(
        () => {
          setCopiedId(entry.id);
          copiedTimer(COPIED_MS, () => setCopiedId(null));
        },
        (reason) => setError(errorText(reason)),
      );
  };

  const remove = (entry: HistoryEntry) => {
    historyDelete(entry.id).then(
      () => setEntries((shown) => shown.filter((row) => row.id !== entry.id)),
      (reason) => setError(errorText(reason)),
    );
  };

  const exportCsv = () => {
    historyExportCsv(search).then(
      (path) => {
        setExportedPath(path);
        noticeTimer(NOTICE_MS, () => setExportedPath(""));
      },
      (reason) => setError(errorText(reason)),
    );
  };

  const clearAll = () => {
    if (!window.confirm(t("history_confirm_clear"))) return;
    historyClear().then(
      () => setEntries([]),
      (reason) => setError(errorText(reason)),
    );
  };

  const isEmpty = entries.length === 0;
  return (
    <div className="panel history">
      <div className="history-bar">
        <input
          className="search"
          type="search"
          placeholder={t("history_search")}
          value={search}
          onChange={(event) => setSearch(event.target.value)}
        />
        <button data-testid="history-export" disabled={isEmpty} onClick={exportCsv}>
          {t("history_export")}
        </button>
        <button className="danger" disabled={isEmpty} onClick={clearAll}>
          {t("history_clear")}
        </button>
      </div>
      {exportedPath && <p className="notice small">{`${t("history_exported")}: ${exportedPath}`}</p>}
      {error && <p className="error small">{`${t("history_error")}: ${error}`}</p>}
      {isEmpty ? (
        <p className="muted">{search ? t("history_no_match") : t("history_empty")}</p>
      ) : (
        <ul className="history-list">
          {entries.map((entry) => (
            <li className="history-item" key={entry.id} data-id={entry.id}>
              <div className="history-meta">
                <span>{entry.created_at}</span>
                {entry.app && <span className="app-chip">{entry.app}</span>}
              </div>
              <div className="history-text">{entry.text}</div>
              <div className="history-actions">
                <button data-testid="history-copy" onClick={() => copy(entry)}>
                  {copiedId === entry.id ? t("history_copied") : t("history_copy")}
                </button>
                <button className="ghost" onClick={() => remove(entry)}>
                  {t("history_delete")}
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
