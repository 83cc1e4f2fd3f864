import { describe, expect, it } from 'vitest';
import { serviceAddressProblem } from './service-address';

describe('service address', () => {
  it.each([
    ['https://lorvek.example', true, null],
    ['http://localhost:3000', true, null],
    ['http://127.0.0.1:8080', true, null],
    ['http://127.9.0.1', true, null],
    ['http://[::1]:3000', true, null],
    ['http://dev.localhost', true, null],
    ['http://lorvek.example', false, null],
    ['http://lorvek.example', true, 'plain http'],
    ['http://127.0.0.1.example.com', true, 'plain http'],
    ['http://localhost.example.com', true, 'plain http'],
    ['ftp://lorvek.example', false, 'must use https'],
    ['lorvek.example', true, 'not an address']
  ])('%s in a release build %s: %j', (address, release, problem) => {
    const found = serviceAddressProblem(address, release);
    if (problem === null) expect(found).toBeNull();
    else expect(found).toContain(problem);
  });
});
