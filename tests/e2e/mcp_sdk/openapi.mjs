// Validates the service's OpenAPI document with a standard validator. TAMRI_URL is the service's
// base URL, TAMRI_KEY its API key. Exits non-zero when the document is not valid OpenAPI.
import SwaggerParser from '@apidevtools/swagger-parser';

const res = await fetch(new URL('/api/v1/openapi.json', process.env.TAMRI_URL), {
  headers: { 'X-API-Key': process.env.TAMRI_KEY },
});
if (!res.ok) throw new Error(`GET /api/v1/openapi.json: ${res.status}`);
const doc = await res.json();
const api = await SwaggerParser.validate(doc);
console.log(`openapi ok: ${api.openapi}, ${Object.keys(api.paths).length} paths`);
