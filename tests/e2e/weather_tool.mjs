// The AI SDK tool the tool-loop tests give the model: get_weather for a city,
// answering sunny and 21 °C, recording each city it runs for in executed.
import { tool } from 'ai';
import { z } from 'zod';

export function weatherTools(executed) {
  return {
    get_weather: tool({
      description: 'Current weather in a city',
      inputSchema: z.object({ city: z.string() }),
      execute: async ({ city }) => {
        executed.push(city);
        return { city, sky: 'sunny', temp_c: 21 };
      },
    }),
  };
}
