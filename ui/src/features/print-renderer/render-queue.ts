// The page's render requests, one at a time. The agent waits a limited time for each answer and
// then gives the render up (`printRenderCancel`) and sends the next request: a render it gave
// up must stop rather than go on beside, or ahead of, the ones that follow, and is never
// answered, since the agent has already forgotten it.

/** What the queue needs to know of a request: its job id. */
export interface QueuedRequest {
  jobId: string;
}

/** Renders one request; aborting `signal` stops it at its next yield point. */
export type RunRender<Request, Result> = (request: Request, signal: AbortSignal) => Promise<Result>;

/** Renders requests one at a time, in the order they arrived, and answers each that was not cancelled. */
export class RenderQueue<Request extends QueuedRequest, Result> {
  private readonly waiting: Request[] = [];
  private running: { jobId: string; controller: AbortController } | undefined;

  constructor(
    private readonly run: RunRender<Request, Result>,
    private readonly answer: (result: Result) => void,
  ) {}

  /** Queues a request behind those that came before it. */
  add(request: Request): void {
    this.waiting.push(request);
    if (!this.running) void this.drain();
  }

  /** Drops the waiting requests of `jobId` and stops its running render; it is not answered. */
  cancel(jobId: string): void {
    for (let i = this.waiting.length - 1; i >= 0; i--) {
      if (this.waiting[i]!.jobId === jobId) this.waiting.splice(i, 1);
    }
    if (this.running?.jobId === jobId) this.running.controller.abort();
  }

  private async drain(): Promise<void> {
    for (let request = this.waiting.shift(); request; request = this.waiting.shift()) {
      const controller = new AbortController();
      this.running = { jobId: request.jobId, controller };
      let result: Result | undefined;
      try {
        result = await this.run(request, controller.signal);
      } catch {
        // A render that cannot answer at all (a cancelled one) leaves the queue to the next.
      }
      this.running = undefined;
      if (!controller.signal.aborted && result !== undefined) this.answer(result);
    }
  }
}
