import { OrganizationController } from './organization-controller';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { OrganizationInfo } from '../../lib/native-types';
import { deferred } from '../../test-support';

const KITCHEN: OrganizationInfo = { id: 'o1', name: 'Kitchen Co', slug: 'kitchen-co' };
const BAR: OrganizationInfo = { id: 'o2', name: 'Bar Ltd', slug: 'bar-ltd' };

function setup() {
  const rpc = {
    getSelectedOrganization: vi.fn(async () => KITCHEN as OrganizationInfo | null),
    getOrganizations: vi.fn(async () => [KITCHEN, BAR]),
    setSelectedOrganization: vi.fn(async ({ organizationId }: { organizationId: string }) =>
      [KITCHEN, BAR].find((organization) => organization.id === organizationId) ?? KITCHEN,
    ),
    clearSelectedOrganization: vi.fn(async () => null),
  };
  const controller = new OrganizationController(rpc);
  return { controller, rpc, state: () => controller.store.get() };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe('loading', () => {
  it('starts in loading and, signed out, is ready with nothing and asks nothing', async () => {
    const t = setup();
    expect(t.state().status).toEqual({ type: 'loading' });
    await t.controller.follow('signed-out');
    expect(t.state()).toEqual({ organization: null, organizations: [], status: { type: 'ready' } });
    expect(t.rpc.getOrganizations).not.toHaveBeenCalled();
  });

  it('signed in, asks both queries at once and applies them together', async () => {
    const selected = deferred<OrganizationInfo | null>();
    const list = deferred<OrganizationInfo[]>();
    const t = setup();
    t.rpc.getSelectedOrganization.mockReturnValueOnce(selected.promise);
    t.rpc.getOrganizations.mockReturnValueOnce(list.promise);
    const loading = t.controller.follow('signed-in');
    expect(t.state().status).toEqual({ type: 'loading' });
    list.resolve([KITCHEN, BAR]);
    await Promise.resolve();
    expect(t.state().organizations).toEqual([]);
    selected.resolve(BAR);
    await loading;
    expect(t.state()).toEqual({ organization: BAR, organizations: [KITCHEN, BAR], status: { type: 'ready' } });
  });

  it.each([
    { failing: 'getOrganizations', reason: new Error('Failed to fetch organizations'), message: 'Failed to fetch organizations' },
    { failing: 'getSelectedOrganization', reason: new Error(''), message: 'Failed to load organizations' },
  ] as const)('a failing $failing gives the error "$message" and keeps what was stored', async ({ failing, reason, message }) => {
    const t = setup();
    await t.controller.follow('signed-in');
    t.rpc[failing].mockRejectedValueOnce(reason);
    await t.controller.refresh();
    expect(t.state()).toEqual({ organization: KITCHEN, organizations: [KITCHEN, BAR], status: { type: 'error', message } });
  });

  it('drops the answers of a load made for a user who has signed out since', async () => {
    const list = deferred<OrganizationInfo[]>();
    const t = setup();
    t.rpc.getOrganizations.mockReturnValueOnce(list.promise);
    const loading = t.controller.follow('signed-in');
    await t.controller.follow('signed-out');
    list.resolve([KITCHEN]);
    await loading;
    expect(t.state()).toEqual({ organization: null, organizations: [], status: { type: 'ready' } });
  });
});

describe('selection', () => {
  it('selects through the loading state and stores the answer', async () => {
    const t = setup();
    t.rpc.getSelectedOrganization.mockResolvedValueOnce(null);
    await t.controller.follow('signed-in');
    const selecting = t.controller.selectOrganization('o2');
    expect(t.state().status).toEqual({ type: 'loading' });
    await selecting;
    expect(t.rpc.setSelectedOrganization).toHaveBeenCalledWith({ organizationId: 'o2' });
    expect(t.state()).toMatchObject({ organization: BAR, status: { type: 'ready' } });
  });

  it.each([
    { reason: new Error('Organization not found'), message: 'Organization not found' },
    { reason: new Error(''), message: 'Failed to select organization' },
  ])('a failed selection shows "$message"', async ({ reason, message }) => {
    const t = setup();
    t.rpc.getSelectedOrganization.mockResolvedValueOnce(null);
    await t.controller.follow('signed-in');
    t.rpc.setSelectedOrganization.mockRejectedValueOnce(reason);
    await t.controller.selectOrganization('o2');
    expect(t.state()).toMatchObject({ organization: null, status: { type: 'error', message } });
  });

  it('clears without a loading state', async () => {
    const t = setup();
    await t.controller.follow('signed-in');
    const statuses: string[] = [];
    t.controller.store.subscribe(() => statuses.push(t.state().status.type));
    await t.controller.clearSelection();
    expect(statuses).toEqual(['ready']);
    expect(t.state()).toMatchObject({ organization: null, organizations: [KITCHEN, BAR] });
  });

  it('a failed clear keeps the organization and shows the fallback text', async () => {
    const t = setup();
    await t.controller.follow('signed-in');
    t.rpc.clearSelectedOrganization.mockRejectedValueOnce(new Error(''));
    await t.controller.clearSelection();
    expect(t.state()).toMatchObject({
      organization: KITCHEN,
      status: { type: 'error', message: 'Failed to clear organization selection' },
    });
  });
});
