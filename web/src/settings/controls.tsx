import { useState, type ReactNode } from "react";

export function FieldRow({ label, note, children }: { label: string; note?: string; children: ReactNode }) {
  return (
    <div className="field">
      <div>
        <span className="field-label">{label}</span>
        {note && <span className="field-note">{note}</span>}
      </div>
      {children}
    </div>
  );
}

// A label above its control, with a note under the label when one is given.
export function LabelledField({ htmlFor, label, note, children }: { htmlFor: string; label: ReactNode; note?: string; children: ReactNode }) {
  return (
    <>
      <label className="form-label" htmlFor={htmlFor}>
        {label}
        {note && <span className="field-note">{note}</span>}
      </label>
      {children}
    </>
  );
}

interface SwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  testId?: string;
  label?: string;
}

export function ToggleSwitch({ checked, onChange, disabled, testId, label }: SwitchProps) {
  return (
    <label className="switch">
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        aria-label={label}
        data-testid={testId}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span className="track" />
    </label>
  );
}

type TextProps = {
  stored: string;
  // Called at each loss of focus with the text as typed.
  onLeave: (text: string) => void;
  multiline?: boolean;
} & Omit<React.InputHTMLAttributes<HTMLInputElement> & React.TextareaHTMLAttributes<HTMLTextAreaElement>, "value" | "onChange" | "onBlur">;

// A text field filled from the stored value. What the user types is kept only against the
// stored value it was typed over: when the stored value changes (a save, or a change from the
// native side), the field shows the new one; after a failed save it keeps the typed text.
export function TextField({ stored, onLeave, multiline, ...rest }: TextProps) {
  const [draft, setDraft] = useState<{ text: string; over: string } | null>(null);
  const text = draft && draft.over === stored ? draft.text : stored;
  const common = {
    value: text,
    onChange: (event: { target: { value: string } }) => setDraft({ text: event.target.value, over: stored }),
    onBlur: () => onLeave(text),
  };
  return multiline ? <textarea {...rest} {...common} /> : <input {...rest} {...common} />;
}
