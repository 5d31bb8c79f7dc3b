// Images of a printed document (a receipt's logo). Their addresses come from the payload and may
// point anywhere; an image that fails or is slow is left out of the print, never waited for.

import { IMAGE_TIMEOUT_MS } from './constants';

/** The loaded image, or null when it failed or did not load within `timeoutMs`. */
export function loadImage(url: string, timeoutMs: number = IMAGE_TIMEOUT_MS): Promise<HTMLImageElement | null> {
  return new Promise((resolve) => {
    const image = new Image();
    // Anonymous access keeps the drawing canvas readable: an image from another origin either
    // allows it or fails to load.
    image.crossOrigin = 'anonymous';
    const settle = (result: HTMLImageElement | null) => {
      clearTimeout(timer);
      image.onload = image.onerror = null;
      resolve(result);
    };
    const timer = setTimeout(() => {
      settle(null);
      image.removeAttribute('src');
    }, timeoutMs);
    image.onload = () => settle(image);
    image.onerror = () => settle(null);
    image.src = url;
  });
}
