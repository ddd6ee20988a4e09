// Prints ML-KEM known-answer vectors from an independent implementation
// (@noble/post-quantum), one line per case:
//   kem index pk sk ct ss ss-of-tampered-ct      (all hex)
// Usage: node mlkem_vectors.mjs DIR-OF-@noble/post-quantum COUNT
const [dir, countArg] = process.argv.slice(2);
const { ml_kem768, ml_kem1024 } = await import(`${dir}/ml-kem.js`);
const count = Number(countArg ?? 4);
const hex = (b) => Buffer.from(b).toString('hex');
const fill = (n, a, b) => Uint8Array.from({ length: n }, (_, j) => (j * a + b) & 0xff);
for (const [name, kem] of [['768', ml_kem768], ['1024', ml_kem1024]]) {
  for (let i = 0; i < count; i++) {
    const seed = fill(64, 7 + 2 * i, 13 * i + name.length);
    const msg = fill(32, 11 + i, 101 * i + 3);
    const { publicKey, secretKey } = kem.keygen(seed);
    const { cipherText, sharedSecret } = kem.encapsulate(publicKey, msg);
    const bad = Uint8Array.from(cipherText);
    bad[i % bad.length] ^= 0x01;
    const rejected = kem.decapsulate(bad, secretKey);
    console.log([name, i, hex(publicKey), hex(secretKey), hex(cipherText), hex(sharedSecret), hex(rejected)].join(' '));
  }
}
