// A real OpenID Connect provider over HTTPS on loopback for the tests. Logins and consents are
// granted at once for the account "bob", so that a browser that follows the redirects and keeps
// its cookies completes the flow. Prints {"port": N} and serves until its input closes.
// Usage: node server.mjs PACKAGE_DIR CERT_CHAIN KEY REDIRECT_URI, PACKAGE_DIR holding the
// node_modules that npm installed from package.json.
import fs from 'fs';
import https from 'https';
import path from 'path';
import { pathToFileURL } from 'url';

const [packageDir, chain, key, redirectUri] = process.argv.slice(2);
const { default: Provider } = await import(
  pathToFileURL(path.join(packageDir, 'node_modules', 'oidc-provider', 'lib', 'index.js')).href);
const server = https.createServer({ cert: fs.readFileSync(chain), key: fs.readFileSync(key) });
server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const provider = new Provider(`https://localhost:${port}`, {
    clients: [{
      client_id: 'cid', client_secret: 'cs', application_type: 'native', redirect_uris: [redirectUri],
      grant_types: ['authorization_code'], response_types: ['code'], token_endpoint_auth_method: 'client_secret_post',
    }],
    claims: { openid: ['sub', 'preferred_username'] },
    pkce: { required: () => false },
    features: { devInteractions: { enabled: false }, introspection: { enabled: true } },
    findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id, preferred_username: id }) }),
  });
  provider.use(async (ctx, next) => {
    if (!ctx.path.startsWith('/interaction/')) return next();
    const { prompt, params, session } = await provider.interactionDetails(ctx.req, ctx.res);
    let result;
    if (prompt.name === 'login') {
      result = { login: { accountId: 'bob' } };
    } else {
      const grant = new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
      grant.addOIDCScope(params.scope);
      result = { consent: { grantId: await grant.save() } };
    }
    return provider.interactionFinished(ctx.req, ctx.res, result, { mergeWithLastSubmission: false });
  });
  server.on('request', provider.callback());
  process.stdout.write(JSON.stringify({ port }) + '\n');
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
});
