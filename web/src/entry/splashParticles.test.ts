import { describe, expect, it } from 'vitest';
import { buildParticles, frameDt, stepParticles, ALPHA_THRESHOLD } from './splashParticles';

/** A 12 x 12 image: opaque in its left half, see-through in the right. */
function image() {
  const width = 12;
  const data = new Uint8ClampedArray(width * width * 4);
  for (let y = 0; y < width; y++)
    for (let x = 0; x < width; x++) {
      const at = (y * width + x) * 4;
      data.set(x < 6 ? [100, 50, 200, 200] : [255, 255, 255, ALPHA_THRESHOLD - 1], at);
    }
  return { width, height: width, data };
}

let seed = 7;
const random = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);

describe('splash particles', () => {
  it('samples every third opaque pixel, with the alpha divided out of its colour', () => {
    const particles = buildParticles(image(), 1000, random);
    expect(particles).toHaveLength(2 * 4); // x in {0, 3}, y in {0, 3, 6, 9}
    expect(particles[0]).toMatchObject({ r: 128, g: 64, b: 255, a: 200, pinned: false });
  });

  it('flies home and pins there, then scatters outward after the disperse time', () => {
    const particles = buildParticles(image(), 400, random);
    let elapsed = 0;
    for (; elapsed < 3000; elapsed += 16.67) stepParticles(particles, elapsed, frameDt(16.67), null, random);
    expect(particles.every((p) => p.pinned && p.x === p.homeX && p.y === p.homeY)).toBe(true);
    const before = particles.map((p) => Math.hypot(p.x, p.y));
    for (let i = 0; i < 20; i++, elapsed += 16.67) stepParticles(particles, elapsed, 1, 3000, random);
    expect(particles.every((p, i) => !p.pinned && Math.hypot(p.x, p.y) > before[i])).toBe(true);
  });

  it.each([
    [1, 0.4],
    [16.67, 1],
    [100, 2.2],
  ])('frameDt(%s ms) = %s', (ms, dt) => expect(frameDt(ms)).toBeCloseTo(dt));
});
