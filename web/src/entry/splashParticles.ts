/**
 * The launch splash's particles: the product mark sampled into points that
 * fly in from a circle around it, settle home, and scatter when the splash
 * leaves. Pure functions over plain records, so the motion can be checked
 * without drawing.
 */
export const MARK_SIZE = 176;
export const MARK_INSET = 8;
export const SAMPLE_STEP = 3;
export const ALPHA_THRESHOLD = 140;

export interface Particle {
  r: number;
  g: number;
  b: number;
  a: number;
  homeX: number;
  homeY: number;
  x: number;
  y: number;
  vx: number;
  vy: number;
  delay: number;
  stiffness: number;
  damping: number;
  swirl: number;
  size: number;
  dirX: number;
  dirY: number;
  pinned: boolean;
  trailX: number;
  trailY: number;
}

export interface Pixels {
  width: number;
  height: number;
  data: ArrayLike<number>;
}

const between = (random: () => number, low: number, high: number) => low + (high - low) * random();

/** Particles from the mark's pixels (a MARK_SIZE square), positions relative to the mark's centre. */
export function buildParticles(pixels: Pixels, canvasDiagonal: number, random: () => number = Math.random): Particle[] {
  const particles: Particle[] = [];
  const half = MARK_SIZE / 2;
  for (let y = 0; y < pixels.height; y += SAMPLE_STEP) {
    for (let x = 0; x < pixels.width; x += SAMPLE_STEP) {
      const at = (y * pixels.width + x) * 4;
      const alpha = pixels.data[at + 3];
      if (alpha < ALPHA_THRESHOLD) continue;
      const unpremultiply = (v: number) => Math.min(255, Math.round((v * 255) / alpha));
      const homeX = x - pixels.width / 2 + between(random, -0.75, 0.75);
      const homeY = y - pixels.height / 2 + between(random, -0.75, 0.75);
      const distance = Math.hypot(homeX, homeY);
      const angle = random() * Math.PI * 2;
      const radius = 0.55 * canvasDiagonal * between(random, 0.85, 1.25);
      const startX = Math.cos(angle) * radius;
      const startY = Math.sin(angle) * radius;
      const speed = between(random, 4, 7);
      const dirX = distance > 0 ? homeX / distance : 0;
      const dirY = distance > 0 ? homeY / distance : 0;
      particles.push({
        r: unpremultiply(pixels.data[at]),
        g: unpremultiply(pixels.data[at + 1]),
        b: unpremultiply(pixels.data[at + 2]),
        a: alpha,
        homeX,
        homeY,
        x: startX,
        y: startY,
        vx: -Math.sin(angle) * speed,
        vy: Math.cos(angle) * speed,
        delay: (distance / half) * 200 + random() * 220,
        stiffness: between(random, 0.03, 0.055),
        damping: between(random, 0.86, 0.91),
        swirl: between(random, -0.45, 0.45),
        size: between(random, 1.3, 2.4),
        dirX,
        dirY,
        pinned: false,
        trailX: startX,
        trailY: startY,
      });
    }
  }
  return particles;
}

/** The step of one frame: elapsed time over a 60 Hz frame, clamped to 0.4..2.2. */
export function frameDt(elapsedMs: number): number {
  return Math.min(2.2, Math.max(0.4, elapsedMs / 16.67));
}

/** Moves every particle one frame on; `elapsed` is the splash's time, `disperseAt` its scatter time or null. */
export function stepParticles(particles: Particle[], elapsed: number, dt: number, disperseAt: number | null, random: () => number = Math.random): void {
  const dispersing = disperseAt !== null && elapsed >= disperseAt;
  for (const p of particles) {
    if (dispersing) {
      p.pinned = false;
      p.vx += p.dirX * 1.1 * dt + between(random, -0.25, 0.25);
      p.vy += p.dirY * 1.1 * dt + between(random, -0.25, 0.25);
      p.vx *= 0.995;
      p.vy *= 0.995;
      p.x += p.vx * dt;
      p.y += p.vy * dt;
    } else if (p.pinned) {
      p.x = p.homeX;
      p.y = p.homeY;
      p.vx = 0;
      p.vy = 0;
    } else {
      const ramp = Math.min(1, Math.max(0, (elapsed - p.delay) / 240));
      const pull = p.stiffness * ramp * ramp;
      const dx = p.homeX - p.x;
      const dy = p.homeY - p.y;
      p.vx += dx * pull * dt;
      p.vy += dy * pull * dt;
      if (elapsed < 1000) {
        const swirl = p.swirl * (1 - elapsed / 1000);
        p.vx += -dy * swirl * 0.01 * dt;
        p.vy += dx * swirl * 0.01 * dt;
      }
      const closeness = 1 - Math.min(1, Math.max(0, Math.hypot(dx, dy) / 60));
      const damping = Math.pow(p.damping - 0.3 * closeness, dt);
      p.vx *= damping;
      p.vy *= damping;
      p.x += p.vx * dt;
      p.y += p.vy * dt;
      if (Math.abs(p.homeX - p.x) < 1.6 && Math.abs(p.homeY - p.y) < 1.6 && Math.hypot(p.vx, p.vy) < 0.7) {
        p.pinned = true;
        p.x = p.homeX;
        p.y = p.homeY;
      }
    }
    const follow = Math.min(0.35 * dt, 1);
    p.trailX += (p.x - p.trailX) * follow;
    p.trailY += (p.y - p.trailY) * follow;
  }
}
