// The page's folders depend one way: a feature takes from lib/, components/ and assets/ (and its
// tests from test-support), never from another feature or from app/, which composes them.

import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { describe, expect, it } from 'vitest';

const source = resolve(import.meta.dirname, '..');
const shared = ['lib', 'components', 'assets', 'test-support'];

function filesUnder(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile() && /\.tsx?$/.test(entry.name))
    .map((entry) => join(entry.parentPath, entry.name));
}

/** Where each relative import of a file points, as a path under src/. */
function relativeImports(file: string): string[] {
  const text = readFileSync(file, 'utf8');
  const specifiers = [...text.matchAll(/(?:from|import)\s+'(\.[^']*)'/g)].map((match) => match[1] ?? '');
  return specifiers.map((specifier) => relative(source, resolve(dirname(file), specifier)));
}

const features = readdirSync(join(source, 'features'), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

describe.each(features)('the feature %s', (feature) => {
  it('imports only its own files and the shared ones', () => {
    const own = join('features', feature);
    const outside = filesUnder(join(source, own)).flatMap((file) =>
      relativeImports(file)
        .filter((target) => !target.startsWith(own + sep) && !shared.some((folder) => target === folder || target.startsWith(folder + sep)))
        .map((target) => `${relative(source, file)} imports ${target}`),
    );
    expect(outside).toEqual([]);
  });
});
