import { clsx, type ClassValue } from 'clsx';
import { twMerge } from 'tailwind-merge';

/** Joins class names; a later utility class replaces an earlier one of the same kind. */
export function mergeClassNames(...classes: ClassValue[]): string {
  return twMerge(clsx(classes));
}
