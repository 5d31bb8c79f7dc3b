import { useCallback, useEffect, useRef, useState } from 'react';

const COPIED_FOR_MS = 2_000;

/** Copies text to the system clipboard; `copied` stays true for 2 s after a successful copy. */
export function useCopyToClipboard(): { copied: boolean; copyToClipboard: (text: string) => Promise<void> } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(timer.current), []);

  const copyToClipboard = useCallback(async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
    } catch (error) {
      console.error('Failed to copy: ', error);
      return;
    }
    clearTimeout(timer.current);
    setCopied(true);
    timer.current = setTimeout(() => setCopied(false), COPIED_FOR_MS);
  }, []);

  return { copied, copyToClipboard };
}
