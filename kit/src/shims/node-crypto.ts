// The node crypto module as the kit's web code uses it: UUIDs and SHA-256
// digests, both answered by the host.
import { kitHost } from '../prelude/host';

export function randomUUID(): string {
  return kitHost('uuid');
}

export interface Hash {
  update(value: unknown): Hash;
  digest(encoding?: string): string;
}

export function createHash(algorithm: string): Hash {
  let text = '';
  const hash: Hash = {
    update(value: unknown) {
      text += String(value);
      return hash;
    },
    digest(encoding = 'hex') {
      return kitHost('hash', { algorithm, text, encoding });
    },
  };
  return hash;
}

export default { randomUUID, createHash };
