// Byte arrays: joined into one, and lists of them compared.

export function concat(parts) {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

export const sameBytes = (a, b) => a.length === b.length && a.every((byte, i) => byte === b[i]);

// Two lists of NAL units (parameter sets, say) with the same bytes in the same order.
export const sameUnits = (a, b) => Boolean(a && b) && a.length === b.length && a.every((unit, i) => sameBytes(unit, b[i]));
