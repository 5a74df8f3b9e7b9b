// A certified OpenID provider playing the ChatGPT sign-in service on
// 127.0.0.1 at a free port, for the account provider's tests.
//
//   node provider.mjs BOOTSTRAP_CLIENT_ID MINTED_CLIENT_ID API_BASE
//
// Prints {"issuer": ...} on one line once it listens. What the real
// service does beyond standard OpenID Connect is bridged here: an
// installation that comes with the bootstrap client id gets the minted id,
// which the redirect carries back as "client_id". The learner's answers are
// chosen through POST /__control {"grant": "all" | "four" | "deny",
// "subject": "..."}; sign-in and consent then finish without a page. The
// loopback model API asks "/token/introspection" as the client "model-api"
// (secret "model-api-secret") whether a bearer token is live, as the real
// service's API knows the tokens its sign-in issued.
import http from 'node:http';
import crypto from 'node:crypto';
import Provider from 'oidc-provider';

const [bootstrap, minted, apiBase] = process.argv.slice(2);
const six = 'openid profile email offline_access resource.invoke chatgpt.tokens.use.direct';
const four = 'openid profile email offline_access';
const control = { grant: 'all', subject: 'user-1', email: 'learner@example.org' };

const rsa = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });
const ec = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' }).privateKey.export({ format: 'jwk' });

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const issuer = `http://127.0.0.1:${server.address().port}`;

const provider = new Provider(issuer, {
  clients: [{
    client_id: minted,
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    redirect_uris: ['http://127.0.0.1/auth/callback'],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
  }, {
    client_id: 'model-api',
    client_secret: 'model-api-secret',
    token_endpoint_auth_method: 'client_secret_basic',
    redirect_uris: [],
    grant_types: [],
    response_types: [],
  }],
  jwks: { keys: [{ ...rsa, kid: 'rsa-1', use: 'sig', alg: 'RS256' }, { ...ec, kid: 'ec-1', use: 'sig', alg: 'ES256' }] },
  routes: {
    authorization: '/api/accounts/authorize',
    token: '/api/accounts/oauth/token',
    jwks: '/.well-known/jwks.json',
  },
  scopes: six.split(' '),
  claims: { openid: ['sub'], email: ['email'], profile: [] },
  conformIdTokenClaims: false,
  // "resource" is the service's own parameter here: checked in front, not
  // turned into audiences.
  features: { devInteractions: { enabled: false }, revocation: { enabled: true },
    introspection: { enabled: true, allowedPolicy: async (ctx, client) => client.clientId === 'model-api' },
    resourceIndicators: { enabled: false } },
  pkce: { required: () => true, methods: ['S256'] },
  extraParams: ['ext_agent_host_id', 'agent_name_hint', 'resource'],
  interactions: { url: (ctx, interaction) => `/interaction/${interaction.uid}` },
  findAccount: (ctx, sub) => ({ accountId: sub, claims: () => ({ sub, email: `${sub}@example.org` }) }),
  cookies: { keys: ['veltrani-test-cookie-key'] },
  ttl: { AccessToken: 3600, IdToken: 3600, RefreshToken: 86400, Grant: 86400, Session: 86400, Interaction: 600, AuthorizationCode: 60 },
});

// The service's own parts, in front of the provider.
provider.use(async (ctx, next) => {
  if (ctx.path === '/__control' && ctx.method === 'POST') {
    const body = await new Promise((resolve) => {
      let text = '';
      ctx.req.on('data', (c) => { text += c; });
      ctx.req.on('end', () => resolve(text));
    });
    Object.assign(control, JSON.parse(body));
    ctx.body = { ok: true };
    return;
  }
  if (ctx.path === '/api/accounts/authorize' && ctx.method === 'GET') {
    const q = new URLSearchParams(ctx.querystring);
    if (q.get('resource') !== apiBase) { ctx.status = 400; ctx.body = 'resource must name the API base'; return; }
    if (q.get('client_id') === bootstrap) {
      if (q.get('agent_name_hint') !== 'Veltrani') { ctx.status = 400; ctx.body = 'agent_name_hint missing'; return; }
      q.set('client_id', minted);
    }
    // A learner who signs in as another person on the service's page: the
    // service then answers for that person, whatever the hint named.
    const hint = q.get('id_token_hint');
    if (hint) {
      const claims = JSON.parse(Buffer.from(hint.split('.')[1] ?? '', 'base64url').toString() || '{}');
      if (claims.sub !== control.subject) q.delete('id_token_hint');
    }
    // offline_access needs consent; the real service grants it at once.
    q.set('prompt', 'consent');
    if (control.grant === 'four') q.set('scope', four);
    ctx.querystring = q.toString();
  }
  if (ctx.path === '/api/accounts/oauth/token' && ctx.method === 'POST') {
    // The form is read by the provider; "resource" is checked there too.
  }
  if (ctx.path.startsWith('/interaction/')) {
    const details = await provider.interactionDetails(ctx.req, ctx.res);
    let result;
    if (control.grant === 'deny') {
      result = { error: 'access_denied', error_description: 'the learner refused' };
    } else {
      const grant = new provider.Grant({ accountId: control.subject, clientId: details.params.client_id });
      grant.addOIDCScope(details.params.scope);
      result = { login: { accountId: control.subject }, consent: { grantId: await grant.save() } };
    }
    await provider.interactionFinished(ctx.req, ctx.res, result, { mergeWithLastSubmission: false });
    ctx.respond = false;
    return;
  }
  await next();
  // The redirect to the installation carries its client id.
  const location = ctx.response.get('location');
  if (ctx.status >= 300 && ctx.status < 400 && location && location.includes('/auth/callback?') && location.includes('code=')) {
    const url = new URL(location);
    url.searchParams.set('client_id', minted);
    ctx.set('location', url.toString());
  }
});

server.on('request', provider.callback());
process.stdout.write(`${JSON.stringify({ issuer })}\n`);
