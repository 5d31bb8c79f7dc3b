import { ConnectionStatusController } from './connection-status-controller';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ConnectionStatus } from '../../lib/native-types';
import { deferred } from '../../test-support';

function setup() {
  const startupAnswer = deferred<{ status: ConnectionStatus }>();
  let emit: (status: ConnectionStatus) => void = () => {
    throw new Error('the controller did not subscribe');
  };
  const rpc = {
    getConnectionStatus: vi.fn(() => startupAnswer.promise),
    reconnectRealtime: vi.fn(async () => null),
  };
  const controller = new ConnectionStatusController({
    rpc,
    onConnectionStatusChanged: (callback) => {
      emit = callback;
      return () => {};
    },
  });
  controller.start();
  return { controller, rpc, startupAnswer, emit: (status: ConnectionStatus) => emit(status) };
}

afterEach(() => {
  vi.restoreAllMocks();
});

describe('ConnectionStatusController', () => {
  it('is disconnected until told otherwise, then takes the start-up answer', async () => {
    const t = setup();
    expect(t.controller.store.get()).toBe('disconnected');
    t.startupAnswer.resolve({ status: 'connecting' });
    await t.startupAnswer.promise;
    expect(t.controller.store.get()).toBe('connecting');
  });

  it('keeps an event that arrived before the start-up answer', async () => {
    const t = setup();
    t.emit('connected');
    t.startupAnswer.resolve({ status: 'disconnected' });
    await t.startupAnswer.promise;
    expect(t.controller.store.get()).toBe('connected');
    t.emit('error');
    expect(t.controller.store.get()).toBe('error');
  });

  it.each([
    { what: 'the start-up query', line: 'Failed to get connection status:', act: (t: ReturnType<typeof setup>) => t.startupAnswer.reject(new Error('boom')) },
    {
      what: 'a reconnect',
      line: 'Failed to reconnect realtime:',
      act: (t: ReturnType<typeof setup>) => {
        t.rpc.reconnectRealtime.mockRejectedValueOnce(new Error('boom'));
        return t.controller.reconnect();
      },
    },
  ])('writes a failure of $what to the console only', async ({ line, act }) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const t = setup();
    await act(t);
    await vi.waitFor(() => expect(log).toHaveBeenCalledWith(line, new Error('boom')));
    expect(t.controller.store.get()).toBe('disconnected');
  });
});
