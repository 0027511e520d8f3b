// Makes sign-in messages and personal_sign signatures with real wallet libraries, for the
// black-box tests of the sign-in endpoints. Reads a JSON list of jobs on standard input and
// writes a JSON list of results on standard output, one per job:
//
//   job:    { "key": "0x..." (private key; a new random one when absent),
//             "signerKey": "0x..." (sign with this key instead: a signature by another key),
//             "fields": { SIWE fields except address: domain, uri, nonce, issuedAt, ... },
//             "message": "..." (instead of "fields": this text, signed as it stands after the
//                        edits and with $ADDRESS, $address filled in as below),
//             "edits": [[from, to], ...] (text replacements made before signing; in both texts
//                      $ADDRESS stands for the checksum address, $address for it in lower case) }
//   result: { "key", "address" (EIP-55), "message" (the text signed), "signature" (0x + 130 hex) }
import { Wallet } from "ethers";
import { SiweMessage } from "siwe";

const input = await new Promise((resolve, reject) => {
  let text = "";
  process.stdin.setEncoding("utf8");
  process.stdin.on("data", (chunk) => (text += chunk));
  process.stdin.on("end", () => resolve(text));
  process.stdin.on("error", reject);
});

const results = [];
for (const job of JSON.parse(input)) {
  const wallet = job.key ? new Wallet(job.key) : Wallet.createRandom();
  const signer = job.signerKey ? new Wallet(job.signerKey) : wallet;
  const fill = (t) => t.replaceAll("$ADDRESS", wallet.address).replaceAll("$address", wallet.address.toLowerCase());
  let message = job.message !== undefined ? fill(job.message)
    : new SiweMessage({ version: "1", chainId: 1, ...job.fields, address: wallet.address }).prepareMessage();
  for (const [from, to] of (job.edits ?? []).map((e) => e.map(fill))) {
    if (!message.includes(from)) throw new Error(`edit: ${JSON.stringify(from)} not in the message`);
    message = message.replace(from, to);
  }
  const signature = await signer.signMessage(message);
  results.push({ key: wallet.privateKey, address: wallet.address, message, signature });
}
process.stdout.write(JSON.stringify(results));
