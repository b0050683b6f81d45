import { useEffect, useLayoutEffect, useRef } from "react";
import type { UnlistenFn } from "./bridge";

// Lets go of a listener once its registration settles, also when that comes after the view is
// gone; a failed listen or unlisten is of no further interest.
export function release(registration: Promise<UnlistenFn>): void {
  registration.then((unlisten) => unlisten()).catch(() => {});
}

type Subscribe<T> = (handler: (payload: T) => void) => Promise<UnlistenFn>;

// Follows a native event while the calling view is shown. `subscribe` must be a stable
// function (an event wrapper); the newest `handler` is always the one called.
export function useNativeEvent<T>(subscribe: Subscribe<T>, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  useLayoutEffect(() => {
    latest.current = handler;
  });
  useEffect(() => {
    let isShown = true;
    const registration = subscribe((payload) => {
      if (isShown) latest.current(payload);
    });
    return () => {
      isShown = false;
      release(registration);
    };
  }, [subscribe]);
}
